#include "packages/package_file.hpp"

#include <malloc.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <stop_token>

#include <gtest/gtest.h>

#include "base/memory_budget.hpp"
#include "codec/codec.hpp"
#include "image/base64.hpp"
#include "packages/script_project_records_codec.hpp"
#include "packages/style_package.hpp"
#include "packages/style_package_records_codec.hpp"
#include "support/temp_dir.hpp"

namespace quorvane::packages {
namespace {

namespace fs = std::filesystem;
using codec::Json;

// Blob sets whose names need every kind of escaping and whose byte counts
// leave each Base64 remainder.
std::vector<std::vector<PackageBlobBytes>> blob_sets() {
    return {
        {},
        {{"asset-1", "a.png", ""}},
        {{"asset-1", "a.png", "A"}, {"asset-2", "b.png", "AB"}, {"asset-3", "c.png", "ABC"}},
        {{"id \"q\" \\ /", "line\nbreak\ttab\x01.png", std::string("\0\xff\x80zz", 5)},
         {"\xe5\x9b\xbe", "\xe5\x9b\xbe\xe7\x89\x87.png", "ABCD"},
         {"bad\xff", "name\xc3.png", std::string(1000, '\x7f')}},
    };
}

// The hand-placed blobs must give the codec's own indented text, byte for
// byte: package files written before and after are the same.
TEST(PackageTextWithBlobs, EqualsTheCodecsIndentedDocument) {
    for (const auto& blobs : blob_sets()) {
        StyleTemplatePackageFile style;
        style.manifest.schema = std::string(kStyleTemplateSchema);
        style.manifest.assets.push_back({"asset-1", "a.png", 1});
        style.data.categories.push_back({"c", "Cat", -1, 0, 0});
        style.data.templates.push_back({"t", "T", "p", "__zkpreset_asset__:asset-1", std::nullopt, 0, 1, 2, 3});
        ScriptProjectPackageFile script;
        script.manifest.schema = "s";
        script.project = Json::parse(R"({"b":[1,{"z":null,"a":"x"}],"a":{}})");

        const std::string style_head = codec::to_text_indented(style);
        const std::string script_head = codec::to_text_indented(script);
        for (const auto& blob : blobs) {
            const auto* data = reinterpret_cast<const std::uint8_t*>(blob.bytes.data());
            const std::string text = image::base64_encode({data, blob.bytes.size()});
            style.asset_blobs.push_back({blob.id, blob.file_name, text});
            script.asset_blobs.push_back({blob.id, blob.file_name, text});
        }
        EXPECT_EQ(package_text_with_blobs(style_head, blobs), codec::to_text_indented(style));
        EXPECT_EQ(package_text_with_blobs(script_head, blobs), codec::to_text_indented(script));
    }
}

base::Result<CountedPackageText> read_counted(const fs::path& path) {
    return read_package_text(path, "Failed: ", {}, base::memory_wait_deadline());
}

TEST(ReadPackageText, ReadsEveryByteCountedAndTellsOpenFromRead) {
    quorvane::test::TempDir dir("read-package-text");
    std::string large(300000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
    const std::pair<std::string, std::string> files[] = {{"empty", ""}, {"one", "x"}, {"large", large}};
    for (const auto& [name, content] : files) {
        quorvane::test::write_file(dir.path() / name, content);
        const auto read = read_counted(dir.path() / name);
        ASSERT_TRUE(read) << name;
        EXPECT_EQ(read->text, content) << name;
        // The share covers the text and what its reading makes of it.
        EXPECT_EQ(read->share.bytes(), package_reading_bytes(content)) << name;
    }
    // A file whose length the system reports as 0 is still read to its end.
    {
        const auto status = read_counted("/proc/self/status");
        ASSERT_TRUE(status) << status.error();
        EXPECT_NE(status->text.find("Pid:"), std::string::npos);
    }
    const auto failure = [](file::FileStep step, int error) {
        return "Failed: " + file::FileError{step, error}.text();
    };
    const std::string no_such = failure(file::FileStep::Open, ENOENT);
    EXPECT_EQ(read_counted(dir.path() / "none").error(), no_such);
    EXPECT_EQ(read_counted(std::string("a\0b", 3)).error(), no_such);
    // A folder is refused when it is opened; a file that fails to read (the
    // process's memory at address 0) at the read.
    EXPECT_EQ(read_counted(dir.path()).error(), failure(file::FileStep::Open, EISDIR));
    EXPECT_EQ(read_counted("/proc/self/mem").error(), failure(file::FileStep::Read, EIO));
    // Every share went with its text; none was kept by a failure.
    EXPECT_EQ(base::memory_budget_held(), 0u);
}

// A read that finds no room to grow its share from the text to the whole
// gives the text back and waits for the whole holding nothing: once others
// give theirs back it ends with the whole counted, and a stop ends its wait.
TEST(ReadPackageText, WaitsForTheWholeHoldingNothing) {
    using namespace std::chrono_literals;
    quorvane::test::TempDir dir("read-package-text");
    const std::string text = "{\"b\":\"" + std::string(1 << 20, 'Q') + "\"}";
    quorvane::test::write_file(dir.path() / "p.json", text);
    const std::uint64_t total = package_reading_bytes(text);
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped" : "room given back");
        // Room for the text, not for the whole.
        auto others = base::reserve_memory(base::memory_budget_bytes() - text.size() - 4096, "others", {},
                                           base::memory_wait_deadline());
        ASSERT_TRUE(others);
        std::stop_source stop;
        auto read = std::async(std::launch::async, [&] {
            return read_package_text(dir.path() / "p.json", "Failed: ", stop.get_token(), base::memory_wait_deadline());
        });
        EXPECT_EQ(read.wait_for(300ms), std::future_status::timeout);
        EXPECT_EQ(base::memory_budget_held(), others->bytes());
        if (stopped) {
            stop.request_stop();
            const auto result = read.get();
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "Failed: a package file was stopped while it waited for memory");
        } else {
            *others = base::MemoryShare();
            const auto result = read.get();
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(result->text, text);
            EXPECT_EQ(result->share.bytes(), total);
        }
    }
    EXPECT_EQ(base::memory_budget_held(), 0u);
}

// The scan counts tokens outside strings only: a comma inside a string is
// text, an escaped quote does not end one, and a quote after an even run of
// backslashes does. An escaped string counts twice.
TEST(PackageReadingBytes, CountsTokensOutsideStrings) {
    // size + string bytes + 128 a token (the root too) + longest + its 3/4 + 3
    const std::pair<std::string_view, std::uint64_t> cases[] = {
        {R"(["a,b"])", 7 + 3 + 2 * 128 + 3 + 0 + 3},
        {R"(["\\",1])", 8 + 2 * 2 + 3 * 128 + 2 + 0 + 3},
        {R"(["\",1])", 7 + 2 * 5 + 2 * 128 + 5 + 3 + 3},
        {"", 128 + 3},
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(package_reading_bytes(text), bytes) << text;
}

// Fed in pieces, however the text is cut (inside a string, between the
// backslashes of a run, right before a quote they escape), the scan gives
// the bound of the whole text, and that bound only grows piece by piece.
TEST(PackageReadingBytes, PiecesGiveTheBoundOfTheWhole) {
    const std::string_view texts[] = {
        R"(["a,b"])",
        R"(["\",1])",
        R"(["",1])",
        R"({"k":"x\"y,z","l":[1,{"m":"\\"}],"n":"tail)",
        R"(["\\\"",":","\\\"])",
        R"("unclosed \" , [ {)",
        "",
    };
    for (const std::string_view text : texts) {
        const std::uint64_t whole = package_reading_bytes(text);
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            PackageReadingScan scan;
            scan.add(text.substr(0, cut));
            const std::uint64_t first = scan.bytes();
            scan.add(text.substr(cut));
            EXPECT_EQ(scan.bytes(), whole) << text << " cut at " << cut;
            EXPECT_LE(first, whole) << text << " cut at " << cut;
        }
        PackageReadingScan bytewise;
        std::uint64_t last = 0;
        for (const char c : text) {
            bytewise.add(std::string_view(&c, 1));
            EXPECT_GE(bytewise.bytes(), last) << text;
            last = bytewise.bytes();
        }
        EXPECT_EQ(bytewise.bytes(), whole) << text;
    }
}

// What this thread has read from files so far (the kernel's count).
std::uint64_t bytes_read_here() {
    const std::string io = quorvane::test::read_file("/proc/thread-self/io");
    return std::stoull(io.substr(io.find("rchar:") + 6));
}

// A file whose text fits the budget but whose tree of tiny values never
// could is refused while it is read, once what came shows it, not after all
// of it is held: the bound named is the one known then, past the budget and
// within the whole file's.
TEST(ReadPackageText, AFileWhoseTreeCouldNeverFitIsRefusedBeforeItIsAllRead) {
    quorvane::test::TempDir dir("read-package-text");
    const std::uint64_t budget = base::memory_budget_bytes();
    std::string values = "[0";
    values.reserve(budget / 16 + 8);
    while (values.size() < budget / 16) values += ",0";
    values += "]";
    quorvane::test::write_file(dir.path() / "dense.json", values);
    const std::uint64_t whole = package_reading_bytes(values);
    ASSERT_GT(whole, budget);

    const std::uint64_t before = bytes_read_here();
    const auto read = read_counted(dir.path() / "dense.json");
    const std::uint64_t read_bytes = bytes_read_here() - before;
    ASSERT_FALSE(read);
    EXPECT_LT(read_bytes, values.size() / 2) << read_bytes << " of " << values.size();
    const std::string prefix = "Failed: a package file needs ";
    const std::string suffix = " bytes, more than the memory budget of " + std::to_string(budget) + " bytes";
    ASSERT_TRUE(read.error().starts_with(prefix) && read.error().ends_with(suffix)) << read.error();
    const std::uint64_t named =
        std::stoull(read.error().substr(prefix.size(), read.error().size() - prefix.size() - suffix.size()));
    EXPECT_GT(named, budget);
    EXPECT_LE(named, whole);
    EXPECT_EQ(base::memory_budget_held(), 0u);
}

// What a parse of package text holds, measured from the allocator, stays
// within the estimate the read counts, for the shapes that cost most per
// byte of text: tiny values, empty strings and containers, short members,
// escapes, and one long Base64 string.
TEST(PackageReadingBytes, BoundsWhatAParseHolds) {
#ifdef QUORVANE_SANITIZE_BUILD
    GTEST_SKIP() << "measures the C library's allocator, which the sanitizer build replaces";
#endif
    const auto repeated = [](std::string_view open, std::string_view item, std::string_view close) {
        std::string text(open);
        for (int i = 0; i < 50000; ++i) {
            if (i > 0) text += ',';
            text += item;
        }
        return text + std::string(close);
    };
    std::string object = "{";
    for (int i = 0; i < 50000; ++i) object += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":\"\"";
    object += "}";
    const std::string cases[] = {
        repeated("[", "0", "]"),
        repeated("[", "\"\"", "]"),
        repeated("[", "{}", "]"),
        repeated("[", "[]", "]"),
        repeated("[", "[[]]", "]"),
        repeated("[", "{\"a\":{}}", "]"),
        repeated("[", "\"abcdefghijklmnopqrstuvwxyz\"", "]"),
        repeated("[", "\"\\u00e9\\n\\\"x\\\"\"", "]"),
        object,
        "{\"b\":\"" + std::string(3'000'000, 'Q') + "\"}",
    };
    for (const std::string& text : cases) {
        const std::uint64_t text_bytes = text.size();
        const std::size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
        auto tree = codec::parse_json(text);
        ASSERT_TRUE(tree) << text.substr(0, 60);
        const std::size_t after = mallinfo2().uordblks + mallinfo2().hblkhd;
        EXPECT_LE(after - before, package_reading_bytes(text) - text_bytes) << text.substr(0, 60);
    }
}

}  // namespace
}  // namespace quorvane::packages
