#!/usr/bin/env python3
"""scripts/check-file-touches on small pieces of code: each way of touching
the file system past the file library is reported on its line, and what
touches nothing (path arithmetic, members and algorithms of the same names,
descriptor work that names no file) is left alone."""
import pathlib
import types
import unittest
import unittest.mock

SCRIPT = pathlib.Path(__file__).resolve().parent / "check-file-touches"


def load_script():
    # The script has no .py suffix, so it is run into a module of its own.
    module = types.ModuleType("check_file_touches")
    module.__file__ = str(SCRIPT)
    exec(compile(SCRIPT.read_text(), str(SCRIPT), "exec"), module.__dict__)
    return module


CHECK = load_script()

# code -> what the one fault on its second line is called
REFUSED = {
    "if (fs::exists(p)) return;": "fs::exists",
    "bool d = std::filesystem::is_directory(p, ec);": "std::filesystem::is_directory",
    "auto s = fs::symlink_status(p, ec);": "fs::symlink_status",
    "auto n = fs::file_size(p);": "fs::file_size",
    "auto t = fs::last_write_time(p, ec);": "fs::last_write_time",
    "fs::create_directories(p, ec);": "fs::create_directories",
    "fs::remove_all(p, ec);": "fs::remove_all",
    "fs::remove(p, ec);": "fs::remove",
    "fs::rename(a, b, ec);": "fs::rename",
    "fs::copy_file(a, b);": "fs::copy_file",
    "for (const auto& e : fs::directory_iterator(p, ec)) {}": "fs::directory_iterator",
    "for (auto it = fs::recursive_directory_iterator(p); it != end; ++it) {}": "fs::recursive_directory_iterator",
    "fs::directory_entry entry(p);": "fs::directory_entry",
    "auto real = fs::canonical(p, ec);": "fs::canonical",
    "auto real = std::filesystem::weakly_canonical(p);": "std::filesystem::weakly_canonical",
    "auto room = fs::space(p, ec);": "fs::space",
    "auto tmp = fs::temp_directory_path();": "fs::temp_directory_path",
    "auto to = fs::read_symlink(p, ec);": "fs::read_symlink",
    "auto rel = fs::relative(p, base);": "fs::relative",
    "auto here = ::std::filesystem::current_path();": "::std::filesystem::current_path",
    "using namespace std::filesystem;": "using namespace std::filesystem",
    "int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY);": "::open",
    "int fd = ::openat(dir, name.c_str(), O_PATH);": "::openat",
    "int fd = open(p, O_RDONLY);": "open",
    "if (::stat(p.c_str(), &info) != 0) return;": "::stat",
    "if (::lstat(p.c_str(), &info) != 0) return;": "::lstat",
    "::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW);": "::fstatat",
    "if (::access(p.c_str(), X_OK) == 0) return;": "::access",
    "if (access(p.c_str(), X_OK) == 0) return;": "access",
    "::mkdir(p.c_str(), 0700);": "::mkdir",
    "::mkdirat(dir, \"x\", 0700);": "::mkdirat",
    "DIR* d = ::fdopendir(fd);": "::fdopendir",
    "DIR* d = opendir(\"/tmp\");": "opendir",
    "::flock(fd, LOCK_EX);": "::flock",
    "if (flock(fd, LOCK_EX | LOCK_NB) != 0) return;": "flock",
    "::unlink(p.c_str());": "::unlink",
    "::unlinkat(dir, name.c_str(), 0);": "::unlinkat",
    "::rename(a.c_str(), b.c_str());": "::rename",
    "std::rename(a.c_str(), b.c_str());": "std::rename",
    "std::remove(p.c_str());": "std::remove",
    "::renameat(d, a.c_str(), d, b.c_str());": "::renameat",
    "::rmdir(p.c_str());": "::rmdir",
    "char* r = ::realpath(p.c_str(), nullptr);": "::realpath",
    "::readlink(\"/proc/self/exe\", buf, sizeof buf);": "::readlink",
    "::symlink(a.c_str(), b.c_str());": "::symlink",
    "::link(a.c_str(), b.c_str());": "::link",
    "::chmod(p.c_str(), 0600);": "::chmod",
    "::truncate(p.c_str(), 0);": "::truncate",
    "::statvfs(p.c_str(), &room);": "::statvfs",
    "::mkdtemp(pattern.data());": "::mkdtemp",
    "int fd = ::mkostemp(pattern.data(), O_CLOEXEC);": "::mkostemp",
    "while (auto* e = ::readdir(d)) {}": "::readdir",
    "::fcntl(fd, F_SETLKW, &lock);": "fcntl lock",
    "::fcntl(fd, F_OFD_SETLK, &lock);": "fcntl lock",
    "std::ifstream in(p);": "std::ifstream",
    "std::ofstream out(p);": "std::ofstream",
    "FILE* f = std::fopen(p.c_str(), \"r\");": "std::fopen",
}

LEFT_ALONE = [
    "auto name = p.filename();",
    "auto up = p.parent_path() / \"x\";",
    "auto n = fs::path(p).lexically_normal();",
    "auto a = fs::absolute(p);",
    "fs::file_status st = info;",
    "auto kind = fs::file_type::directory;",
    "auto opts = fs::copy_options::overwrite_existing;",
    "auto pr = fs::perms::owner_read;",
    "bool rel = p.is_relative();",
    "auto rp = p.relative_path();",
    "struct stat info {};",
    "static int stat(const char* p, struct stat* out);",
    "items.erase(std::remove(items.begin(), items.end(), x), items.end());",
    "auto it = std::remove_if(a.begin(), a.end(), f);",
    "queue.remove(id);",
    "record->rename(old_name, new_name);",
    "auto s = status(job);",
    "auto again = link(node);",
    "handle.open(request);",
    "auto ok = access(rule, user);",
    "::fcntl(fd, F_SETFL, flags | O_NONBLOCK);",
    "::fcntl(fd, F_DUPFD_CLOEXEC, 3);",
    "::fchmod(fd, 0600);",
    "::fstat(fd, &info);",
    "auto text = \"fs::exists(p) and ::unlink(x)\";",
    "// fs::remove_all(p) in a comment",
    "/* ::flock(fd, LOCK_EX) in a block */",
    "#include <filesystem>",
    "#include <fstream>",
]


class CheckFileTouches(unittest.TestCase):

    def test_each_touch_is_reported_on_its_line(self):
        for code, what in REFUSED.items():
            with self.subTest(code):
                found = CHECK.faults("void f() {\n    " + code + "\n}\n")
                self.assertEqual(found, [(2, what)])

    def test_forms_that_touch_nothing_pass(self):
        for code in LEFT_ALONE:
            with self.subTest(code):
                self.assertEqual(CHECK.faults("void f() {\n    " + code + "\n}\n"), [])

    def test_an_alias_of_the_namespace_is_followed(self):
        code = "namespace disk = std::filesystem;\nvoid f() {\n    disk::exists(p);\n    disk::path q;\n}\n"
        self.assertEqual(CHECK.faults(code), [(3, "disk::exists")])

    def test_allowed_folders_cover_their_files(self):
        with unittest.mock.patch.dict(CHECK.ALLOWED, {"history/": "a folder listed whole"}):
            self.assertEqual(CHECK.allowed_entry("history/listing.cpp"), "history/")
            self.assertIsNone(CHECK.allowed_entry("historyx/listing.cpp"))
            self.assertIsNone(CHECK.allowed_entry("storage/not_listed.cpp"))

    def test_every_allowed_file_has_a_reason(self):
        for name, reason in CHECK.ALLOWED.items():
            with self.subTest(name):
                self.assertTrue(reason.strip())


if __name__ == "__main__":
    unittest.main()
