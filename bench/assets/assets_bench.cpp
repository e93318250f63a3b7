// The asset listing over 10,000 items already in storage, and the import of
// 1,000 local 1 MB JPEGs, each beside a peer that does the least the same
// job needs (plain SQLite statements, stat, read, write with fsync, one insert).
// Goals: the listing within 3x of its peer, the import within 2x of its.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include "assets/item_upsert.hpp"
#include "assets/listing.hpp"
#include "desktop/headless_shell.hpp"
#include "project/database.hpp"
#include "sqlite/sqlite.hpp"
#include "sqlite/statements.hpp"

namespace {

using namespace quorvane;
namespace fs = std::filesystem;

// Builds one temporary data folder on first use and runs four benchmarks against it: the
// application's listing and import, each followed by a peer using plain system and SQLite calls.
// The Fixture fills the database through the application's own open function and commits, then
// writes the files to import. The peers skip the application layer and open projects.db under
// Fixture::root themselves. All four share this state and the imports add rows to it, so the
// listings have to run first.
constexpr int kItems = 10'000;
constexpr int kLibraries = 5;
constexpr int kProjects = 100;
constexpr int kImports = 1'000;
constexpr std::size_t kImportBytes = 1 << 20;

// Turns a failed setup step into an exception, so that no benchmark runs on a half-filled
// database. The message is built by the caller even when the step succeeds.
void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    // Creates the parent folders on each call, so callers can name nested paths without preparing
    // them.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

struct Fixture {
    fs::path dir;
    fs::path root;
    // Declared before app, which is constructed from it; members are built in declaration order.
    desktop::HeadlessShell shell;
    shell::AppHandle app{shell};
    std::vector<fs::path> imports;

    Fixture() {
        std::string pattern = (fs::temp_directory_path() / "quorvane-assets-bench-XXXXXX").string();
        check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp failed");
        dir = pattern;
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        // Has to name the folder that the application derives from the variables set just above,
        // because the peers open projects.db here directly. The variables must be set before
        // open_project_database runs.
        root = dir / "data/com.quorvane.app";
        auto db = project::open_project_database(app);
        check(db.has_value(), db ? "" : db.error());
        // One transaction around all the rows spares a separate commit for each of the more than
        // 11,000 inserts.
        auto tx = sqlite::Transaction::begin_immediate(*db);
        check(tx.has_value(), "begin");
        // These inserts name no columns, so the values depend on the number and order of the
        // columns in asset_libraries. Libraries go in first because the items below refer to them
        // by id.
        for (int l = 0; l < kLibraries; ++l)
            check(db->execute("INSERT INTO asset_libraries VALUES ('lib-" + std::to_string(l) + "', 'L', 1, " +
                              std::to_string(l) + ")")
                      .has_value(),
                  "library");
        for (int i = 0; i < kItems; ++i) {
            const std::string n = std::to_string(i);
            const std::string source = "shared/images/originals/source-" + n + ".png";
            const std::string preview = "shared/images/previews/preview-" + n + ".png";
            // A few bytes are enough, such as "s42" for item 42, because the peer only calls stat
            // on these files and does not read them.
            write_bytes(root / source, "s" + n);
            write_bytes(root / preview, "p" + n);
            check(db->execute("INSERT INTO asset_items (id, library_id, category, media_type, name, source_path, "
                              "preview_path, image_path, preview_image_path, created_at, updated_at) VALUES ('item-" +
                              n + "', 'lib-" + std::to_string(i % kLibraries) + "', 'c', 'image', 'n" + n +
                              "', 'sb://storage/" + source + "', 'sb://storage/" + preview + "', 'sb://storage/" +
                              source + "', 'sb://storage/" + preview + "', 1, 1)")
                      .has_value(),
                  "item");
        }
        // The first 1,000 items get one reference each, spread over 100 projects: project-7 refers
        // to item-7, item-107 and so on up to item-907, ten in all.
        for (int i = 0; i < 1000; ++i) {
            const std::string project = "project-" + std::to_string(i % kProjects);
            // True on the first pass over the projects, so each project row is inserted once and
            // ahead of its first reference.
            if (i < kProjects)
                check(db->execute("INSERT INTO projects (id, name, created_at, updated_at, nodes_json, edges_json, "
                                  "viewport_json, history_json) VALUES ('" +
                                  project + "', 'P', 1, 1, '[]', '[]', '{}', '{}')")
                          .has_value(),
                      "project");
            check(db->execute("INSERT INTO project_asset_refs VALUES ('" + project + "', 'item-" + std::to_string(i) +
                              "')")
                      .has_value(),
                  "ref");
        }
        check(tx->commit().has_value(), "commit");
        // The fixed seed gives the same bytes on every run, so timings of different runs compare
        // the same input.
        std::mt19937 rng(1);
        std::string bytes(kImportBytes, '\0');
        for (int i = 0; i < kImports; ++i) {
            for (auto& b : bytes) b = static_cast<char>(rng());
            // 0xFF 0xD8 is the marker that opens a JPEG. The rest is random, so the files start
            // like photos but hold no picture that could be decoded.
            bytes[0] = static_cast<char>(0xFF);
            bytes[1] = static_cast<char>(0xD8);
            // Placed beside the application's data folder and not in it, so the imports start from
            // files that are not yet in storage.
            imports.push_back(dir / "outside" / ("photo-" + std::to_string(i) + ".jpg"));
            write_bytes(imports.back(), bytes);
        }
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ListAssetLibraries(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto listed = assets::list_asset_libraries(f.app);
        if (!listed) state.SkipWithError(listed.error().c_str());
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_ListAssetLibraries)->Unit(benchmark::kMillisecond);

void BM_ListPeer(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        // Opened inside the loop, so the cost of opening the database is part of each measured
        // listing.
        auto db = sqlite::Database::open(f.root / "projects.db");
        if (!db) {
            state.SkipWithError(db.error().text().c_str());
            break;
        }
        std::size_t found = 0;
        for (const char* sql :
             {"SELECT id, name, created_at, updated_at FROM asset_libraries ORDER BY updated_at DESC",
              "SELECT id, library_id, category, name, created_at, updated_at FROM asset_subcategories "
              "ORDER BY category ASC, name COLLATE NOCASE ASC",
              "SELECT source_path, preview_path FROM asset_items ORDER BY category ASC, name COLLATE "
              "NOCASE ASC"}) {
            auto stmt = db->prepare(sql);
            if (!stmt) {
                state.SkipWithError(stmt.error().text().c_str());
                break;
            }
            // Only the item query yields paths to check; rows of the other two are stepped through
            // and dropped.
            const bool items = std::string_view(sql).find("asset_items") != std::string_view::npos;
            while (stmt->step().value_or(false)) {
                if (!items) continue;
                for (int c = 0; c < 2; ++c) {
                    const std::string stored = stmt->text(c).value_or("");
                    struct stat info {};
                    // Counts the files that exist. With 10,000 items and two paths each, one
                    // listing makes 20,000 stat calls.
                    found += ::stat((f.root / stored.substr(13)).c_str(), &info) == 0;
                }
            }
        }
        benchmark::DoNotOptimize(found);
    }
}
// Must stay registered ahead of the imports. Rows from BM_CreatePeer hold plain file paths without
// the prefix and set no preview path, so cutting 13 characters would not give a path under root.
BENCHMARK(BM_ListPeer)->Unit(benchmark::kMillisecond);

void BM_CreateAssetItems(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        for (const fs::path& file : f.imports) {
            assets::AssetItemMutationPayload payload;
            payload.library_id = "lib-0";
            payload.category = "photo";
            payload.media_type = "image";
            payload.name = file.filename().string();
            payload.source_path = file.string();
            payload.aspect_ratio = "1:1";
            auto created = assets::create_asset_item(f.app, payload);
            if (!created) state.SkipWithError(created.error().c_str());
        }
    }
}
// One iteration is the whole batch, so a result of 1,500 ms means 1.5 ms per file. A second
// iteration would import the same files again into a larger database.
BENCHMARK(BM_CreateAssetItems)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CreatePeer(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto db = sqlite::Database::open(f.root / "projects.db");
        // In WAL mode with synchronous NORMAL, SQLite does not sync on each commit, which leaves
        // the fsync of the image file as the peer's sync per import. The synchronous setting
        // belongs to the connection, so it is set again after every open.
        if (!db || !db->execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL")) {
            state.SkipWithError("cannot open projects.db");
            break;
        }
        const fs::path out = f.root / "peer";
        fs::create_directories(out);
        int n = 0;
        for (const fs::path& file : f.imports) {
            std::ifstream in(file, std::ios::binary);
            // The extra parentheses around the first iterator keep the line from being read as a
            // function declaration.
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const fs::path target = out / ("peer-" + std::to_string(n++) + ".jpg");
            const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
            ::fsync(fd);
            ::close(fd);
            // n has already moved on, so the file peer-0.jpg belongs to the row whose id starts
            // with peer-1-.
            const std::string id = "peer-" + std::to_string(n) + "-" + std::to_string(state.iterations());
            // A transaction per file, so the batch pays for 1,000 commits as separate imports
            // would.
            auto transaction = sqlite::Transaction::begin_immediate(*db);
            // The peer stands for another program's write: no gate of ours.
            auto inserted = sqlite::run_statement(sqlite::unshared_writer(*db),
                                                  "INSERT INTO asset_items (id, library_id, category, name, "
                                                  "source_path, created_at, updated_at) VALUES (?1, 'lib-0', "
                                                  "'photo', ?1, ?2, 1, 1)",
                                                  "peer insert: ", id, target.string());
            // The order of the tests matters: commit is tried only when the transaction began and
            // the insert worked.
            if (!transaction || !inserted || !transaction->commit()) state.SkipWithError("peer insert failed");
        }
    }
}
BENCHMARK(BM_CreatePeer)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// Expands to the main function, so it has to stand outside the namespace.
BENCHMARK_MAIN();
