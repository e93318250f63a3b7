#!/usr/bin/env python3
"""scripts/check-file-reads on small pieces of code: each way of opening a
named file past the file library (for reading or for writing) is reported on
its line, and the forms that open nothing existing by name (a folder or
O_PATH open, an exclusive create, a member open, a declaration, std::copy)
are left alone."""
import pathlib
import types
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parent / "check-file-reads"


def load_script():
    # The script has no .py suffix, so it is run into a module of its own.
    module = types.ModuleType("check_file_reads")
    module.__file__ = str(SCRIPT)
    exec(compile(SCRIPT.read_text(), str(SCRIPT), "exec"), module.__dict__)
    return module


CHECK = load_script()

# code -> what the one fault on its second line is called
REFUSED = {
    "std::ifstream in(path);": "std::ifstream",
    "std::ofstream out(path, std::ios::binary);": "std::ofstream",
    "std::wifstream in(path);": "std::wifstream",
    "std::wofstream out(path);": "std::wofstream",
    "std::fstream both(path);": "std::fstream",
    "std::basic_ofstream<char> out(path);": "std::basic_ofstream",
    "std::filebuf buffer;": "std::filebuf",
    "std::FILE* f = std::fopen(path.c_str(), \"w\");": "std::fopen",
    "FILE* f = freopen(name, \"r\", stdin);": "freopen",
    "int fd = ::open(name, O_RDONLY | O_CLOEXEC);": "open for reading",
    "int fd = ::open(name, flags);": "open for reading",
    "int fd = open(name, O_RDONLY);": "open for reading",
    "int fd = ::openat(dir, name, O_RDONLY);": "open for reading",
    "int fd = ::open(path.c_str(), 0);": "open for reading",
    # A char* path and numeric flags, unqualified.
    "int fd = open(p, 0);": "open for reading",
    "if (open(p, 0) < 0) return;": "open for reading",
    "return openat(dir, p, 0);": "open for reading",
    # Write-only opens wait on a FIFO as reads do.
    "int fd = ::open(name, O_WRONLY | O_APPEND);": "open for writing",
    "int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);": "open for writing",
    "int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);": "open for writing",
    "int fd = open(p, O_WRONLY);": "open for writing",
    # Stream types after `using namespace std;`.
    "using namespace std; ifstream in(p);": "ifstream",
    "ofstream out(p);": "ofstream",
    "wifstream in(p);": "wifstream",
    "fstream both(p);": "fstream",
    "basic_ifstream<char> in(p);": "basic_ifstream",
    "filebuf buffer;": "filebuf",
    "int fd = ::creat(name, 0644);": "::creat",
    "int fd = creat(path.c_str(), 0600);": "creat",
    "fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);": "fs::copy_file",
    "std::filesystem::copy_file(from, to);": "std::filesystem::copy_file",
    "std::filesystem::copy(from, to, options);": "std::filesystem::copy",
    "fs::copy(from, to);": "fs::copy",
}

LEFT_ALONE = [
    "int fd = ::open(name, O_CREAT | O_EXCL | O_WRONLY, 0600);",
    "int fd = ::openat(AT_FDCWD, name, O_RDONLY | O_DIRECTORY);",
    "int fd = ::open(name, O_PATH | O_CLOEXEC);",
    "auto db = Database::open(path);",
    "static DbResult<Database> open(const std::filesystem::path& path);",
    "int open(const char* p, int flags);",
    "FileDescriptor* open(const char* p, int flags);",
    "return open(path, kDefaultOpenFlags);",
    "auto stream = open(request, std::move(cancel));",
    "void begin_object() { open('{'); }",
    "std::ifstream_like x;",
    "my_ofstream out(p);",
    "buffer.open(path);",
    "handle->open(name, mode);",
    "std::copy(a.begin(), a.end(), out);",
    "std::ranges::copy(a, out);",
    "copy_file_into(from, fd, name);",
    "// std::ifstream in a comment",
    "/* ::creat(name, 0644) in a block */",
    "#include <fstream>",
    "#include <ifstream>",
]


class CheckFileReads(unittest.TestCase):

    def test_each_opener_is_reported_on_its_line(self):
        for code, what in REFUSED.items():
            with self.subTest(code):
                found = CHECK.faults(pathlib.Path("x.cpp"), "void f() {\n    " + code + "\n}\n")
                self.assertEqual(len(found), 1, found)
                self.assertEqual(found[0][0], 2)
                self.assertEqual(found[0][1], what)

    def test_forms_that_open_nothing_by_name_pass(self):
        for code in LEFT_ALONE:
            with self.subTest(code):
                self.assertEqual(CHECK.faults(pathlib.Path("x.cpp"), "void f() {\n    " + code + "\n}\n"), [])

    def test_every_allowed_file_has_a_reason(self):
        for name, reason in {**CHECK.ALLOWED, **CHECK.SQLITE_ALLOWED}.items():
            with self.subTest(name):
                self.assertTrue(reason.strip())


if __name__ == "__main__":
    unittest.main()
