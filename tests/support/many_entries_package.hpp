#pragma once
// A script project package of `entries` one-byte assets and `blobs` blobs,
// the blobs naming the last entries: the worst case for a scan of the
// entries from the front.
#include <string>

namespace quorvane::test {

inline std::string many_entries_package(int entries, int blobs) {
    std::string text = R"({"manifest":{"schema":"nimbrella/script-project-package","version":2,"exportedAt":"x",)"
                       R"("projectType":"s","projectName":"n","title":"t","assetCount":)" +
                       std::to_string(entries) + R"(,"nodeCount":0,"edgeCount":0,"assets":[)";
    for (int i = 0; i < entries; ++i) {
        if (i > 0) text += ',';
        text += R"({"id":"e)" + std::to_string(i) + R"(","archivePath":"","originalFileName":"f.png","byteSize":1})";
    }
    text += R"(]},"project":null,"assetBlobs":[)";
    for (int i = 0; i < blobs; ++i) {
        if (i > 0) text += ',';
        text += R"({"id":"e)" + std::to_string(entries - 1 - i) + R"(","fileName":"","dataBase64":"eA=="})";
    }
    return text + "]}";
}

}  // namespace quorvane::test
