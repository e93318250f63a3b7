/*
 * Maps the scan's records to JSON by pairing a camel-case member name with the struct field it
 * carries. The result's two lists hold the other two records, so one scan answer draws on all
 * three declarations.
 */
#pragma once
// JSON forms of the script package scan's answer, members in the order the
// page reads them.
#include "codec/record.hpp"
#include "packages/script_package_scan.hpp"

namespace quorvane::codec {

template <>
struct Declaration<packages::ScriptPackageTextFile> {
    using R = packages::ScriptPackageTextFile;
    // The record is named "ScriptPackageFile" here, without the "Text" of its struct.
    static constexpr auto value =
        record<R>("ScriptPackageFile", req("relativePath", &R::relative_path), req("name", &R::name),
                  req("byteSize", &R::byte_size), req("content", &R::content));
};

template <>
struct Declaration<packages::ScriptPackageIgnoredFile> {
    using R = packages::ScriptPackageIgnoredFile;
    static constexpr auto value = record<R>("ScriptPackageIgnoredFile", req("relativePath", &R::relative_path),
                                            req("name", &R::name), req("byteSize", &R::byte_size));
};

template <>
struct Declaration<packages::ScriptPackageScanResult> {
    using R = packages::ScriptPackageScanResult;
    // `totalTextBytes` sits beside the lists as a member of its own.
    static constexpr auto value =
        record<R>("ScriptPackageScanResult", req("rootPath", &R::root_path), req("files", &R::files),
                  req("ignoredFiles", &R::ignored_files), req("totalTextBytes", &R::total_text_bytes));
};

}  // namespace quorvane::codec
