#!/usr/bin/env python3
"""scripts/check-writes on small pieces of code: a write statement handed to
a runner that takes any connection is reported on its line, directly or
through a constant of the file; reads, comments, the typed runner and a named
road in a file that says why are left alone."""
import pathlib
import types
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parent / "check-writes"


def load_script():
    # The script has no .py suffix, so it is run into a module of its own.
    module = types.ModuleType("check_writes")
    module.__file__ = str(SCRIPT)
    exec(compile(SCRIPT.read_text(), str(SCRIPT), "exec"), module.__dict__)
    return module


CHECK = load_script()

# code whose fault is on its second line
REFUSED = [
    'db.execute("INSERT INTO asset_libraries (id) VALUES (1)");',
    'auto s = db->prepare("  update projects SET name = 1");',
    "RETURN_IF_ERROR(sqlite::prepare_bound(db, \"DELETE FROM t WHERE id = ?1\", id));",
    'db.execute_batch(R"sql(\nCREATE TABLE t (id TEXT);\n)sql");',
    'auto row = first_row(db, "REPLACE INTO t VALUES (1) RETURNING id");',
    "db.execute(kWipe);",
    "auto x = sqlite::unshared_writer(db);",
]
CONSTANTS = 'constexpr std::string_view kWipe = "DROP TABLE t";\n'

LEFT_ALONE = [
    'db.execute("SELECT 1");',
    'auto s = db.prepare("SELECT id FROM t WHERE name = \'INSERT\'");',
    '// db.execute("DELETE FROM t");',
    'RETURN_IF_ERROR(run_statement(transaction.writer(), "DELETE FROM t", "Failed: "));',
    "db.execute(kRead);",
    'log("UPDATE the page");',
    "db.execute(sql);",
]


class CheckWritesTest(unittest.TestCase):
    def test_each_bare_write_is_refused_on_its_line(self):
        for code in REFUSED:
            with self.subTest(code=code):
                found = CHECK.faults(CONSTANTS + code, "assets/library.cpp")
                self.assertEqual([line for line, _ in found], [2])

    def test_reads_comments_and_the_typed_runner_are_left_alone(self):
        for code in LEFT_ALONE:
            with self.subTest(code=code):
                text = 'constexpr std::string_view kRead = "SELECT 1";\n' + code
                self.assertEqual(CHECK.faults(text, "assets/library.cpp"), [])

    def test_a_listed_file_keeps_its_writes_and_roads(self):
        self.assertEqual(CHECK.faults('db.execute("CREATE TABLE t (a)");', "project/schema.cpp"), [])
        self.assertEqual(CHECK.faults("auto w = sqlite::setup_writer(db);", "project/asset_ref_backfill.cpp"), [])
        self.assertEqual(len(CHECK.faults("auto w = sqlite::setup_writer(db);", "project/schema.cpp")), 1)

    def test_the_tree_passes(self):
        self.assertEqual(CHECK.main(), 0)


if __name__ == "__main__":
    unittest.main()
