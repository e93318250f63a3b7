#!/usr/bin/env python3
"""scripts/check-whole-reads on small pieces of code: each uncounted whole
read of a network answer, of curl's output or (on the AI and Midjourney
roads) of a reference picture or (under src/packages) of a package file is reported on its line, and the counted
readers, a prefix read, comments and curl runs that count their output are
left alone."""
import pathlib
import types
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parent / "check-whole-reads"


def load_script():
    # The script has no .py suffix, so it is run into a module of its own.
    module = types.ModuleType("check_whole_reads")
    module.__file__ = str(SCRIPT)
    exec(compile(SCRIPT.read_text(), str(SCRIPT), "exec"), module.__dict__)
    return module


CHECK = load_script()

# code -> what the one fault on its second line is called
REFUSED = {
    "auto body = stream.read_capped(kLimit);": "read_capped",
    "auto body = stream->read_capped(limit, deadline);": "read_capped",
    "auto body = response . read_all();": "read_all",
    "auto read = response.read_capped_into(buffer, kMax);": "read_capped_into",
    "auto answer = net::exchange(client, request, {}, kLimit);": "net::exchange",
    "auto answer = kit::exchange(*client, request, kMax);": "kit::exchange",
    "auto bytes = net::read_curl_response_file(path, limit);": "read_curl_response_file",
    "auto bytes = read_curl_response_file(path, limit);": "read_curl_response_file",
}

LEFT_ALONE = [
    "auto body = net::read_counted(stream, limit, 3, nullptr, share, stop);",
    "auto answer = net::exchange_counted(client, request, cancel, kMax, nullptr);",
    "auto answer = kit::exchange_task_answer(client, request, cancel);",
    "auto bytes = net::read_curl_response_file_counted(path, limit, 3, nullptr, share, stop);",
    "auto head = response.read_prefix(kMaxErrorBodyBytes);",
    "// stream.read_capped(limit) would hold it whole",
    "/* net::exchange(client, request, {}, 1) */",
    "HttpResult<std::string> read_capped(std::uint64_t limit);",
]


# On a reference road: code -> what the one fault on its second line is called
REFERENCE_REFUSED = {
    "auto bytes = kit::read_reference_file(path);": "read_reference_file",
    "auto bytes = read_reference_file(trimmed);": "read_reference_file",
    "return kit::read_reference_image_bytes(source);": "read_reference_image_bytes",
    "return kit::read_inline_reference_bytes(trim(source));": "read_inline_reference_bytes",
    "auto bytes = image::read_whole_file(path_text);": "image::read_whole_file",
    "auto url = kit::reference_image_url(source, kit::kImageReaderUrlRule);": "reference_image_url without an InlineBody",
    "auto url = kit::reference_image_url(source);": "reference_image_url without an InlineBody",
    "auto parts = kit::reference_url_parts(f(a, b), rule);": "reference_url_parts without an InlineBody",
}

REFERENCE_LEFT_ALONE = [
    "auto bytes = counted.read_file(path);",
    "auto bytes = counted.read_image_source(source);",
    "auto read = kit::read_reference_file_held(path, stop, deadline);",
    "auto part = kit::open_reference_file_part(path);",
    "auto url = kit::reference_image_url(source, kit::kImageReaderUrlRule, counted);",
    "auto url = kit::reference_image_url(trim(source, true), {}, body);",
    "auto read = image::read_reference_source_bytes_counted(source);",
    "// kit::read_reference_file(path) would hold it whole",
]

# On the package road: code -> what the one fault on its second line is called
PACKAGE_REFUSED = {
    "auto bytes = read_whole_file(path);": "read_whole_file",
    "auto bytes = packages::read_whole_file(source);": "read_whole_file",
    "auto bytes = file::read_regular_file(path);": "read_regular_file",
    "auto bytes = file::read_regular_file(path, {.refuse_final_link = false});": "read_regular_file",
}

PACKAGE_LEFT_ALONE = [
    "auto bytes = file::read_regular_file(path, {.max_bytes = sizes_[index]});",
    "auto read = read_package_text(path, kFailure, stop, deadline);",
    "auto bytes = files.read(index);",
    "auto read = file::read_descriptor(fd, kMaxScriptPackageFileBytes);",
    "// read_whole_file(path) would hold it uncounted",
]


class CheckWholeReads(unittest.TestCase):
    def test_each_uncounted_read_is_refused_on_its_line(self):
        for code, what in REFUSED.items():
            with self.subTest(code=code):
                self.assertEqual(CHECK.faults("int x;\n" + code + "\n"), [(2, what)])

    def test_counted_readers_and_prefixes_pass(self):
        for code in LEFT_ALONE:
            with self.subTest(code=code):
                self.assertEqual(CHECK.faults(code + "\n"), [])

    def test_a_curl_run_must_count_its_standard_output(self):
        uncounted = "net::CurlRunRequest request;\nauto ran = net::run_curl(request);\nparse(ran->stdout_bytes);\n"
        self.assertEqual(CHECK.faults(uncounted), [(3, "curl's stdout_bytes")])
        counted = "request.stdout_room = counted.room();\nauto ran = net::run_curl(request);\nparse(ran->stdout_bytes);\n"
        self.assertEqual(CHECK.faults(counted), [])
        # A child that is no curl run is not this check's concern.
        self.assertEqual(CHECK.faults("auto run = process::run(options);\nuse(run->stdout_bytes);\n"), [])

    def test_a_reference_read_whole_is_refused_on_a_reference_road(self):
        for code, what in REFERENCE_REFUSED.items():
            with self.subTest(code=code):
                self.assertEqual(CHECK.faults("int x;\n" + code + "\n", reference_road=True), [(2, what)])
                # Elsewhere (an image command reading the file it was named) it is not this rule's concern.
                self.assertEqual(CHECK.faults("int x;\n" + code + "\n"), [])

    def test_counted_reference_reads_pass(self):
        for code in REFERENCE_LEFT_ALONE:
            with self.subTest(code=code):
                self.assertEqual(CHECK.faults(code + "\n", reference_road=True), [])

    def test_a_package_read_whole_is_refused_on_the_package_road(self):
        for code, what in PACKAGE_REFUSED.items():
            with self.subTest(code=code):
                self.assertEqual(CHECK.faults("int x;\n" + code + "\n", package_road=True), [(2, what)])
                self.assertEqual(CHECK.faults("int x;\n" + code + "\n"), [])

    def test_counted_and_capped_package_reads_pass(self):
        for code in PACKAGE_LEFT_ALONE:
            with self.subTest(code=code):
                self.assertEqual(CHECK.faults(code + "\n", package_road=True), [])

    def test_the_tree_passes(self):
        self.assertEqual(CHECK.main(), 0)


if __name__ == "__main__":
    unittest.main()
