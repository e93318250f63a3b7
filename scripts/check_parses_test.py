#!/usr/bin/env python3
"""scripts/check-parses on small pieces of code: each parse that builds a
tree uncounted is reported on its line; the counted parses, comments, texts
and names that only read like one are left alone."""
import pathlib
import types
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parent / "check-parses"


def load_script():
    # The script has no .py suffix, so it is run into a module of its own.
    module = types.ModuleType("check_parses")
    module.__file__ = str(SCRIPT)
    exec(compile(SCRIPT.read_text(), str(SCRIPT), "exec"), module.__dict__)
    return module


CHECK = load_script()

# code -> what the one fault on its second line is called
REFUSED = {
    "auto parsed = codec::parse_json(body);": "codec::parse_json",
    "auto parsed = parse_json (answer.body);": "parse_json",
    "if (!reader.parse_value(value)) return;": "parse_value",
    "if (!reader->parse_value(value)) return;": "parse_value",
    "auto v = nlohmann::json::parse(text);": "nlohmann::json::parse",
    "auto v = Json::parse(text);": "Json::parse",
    "auto v = codec::from_text<codec::Json>(text);": "from_text<codec::Json>",
}

LEFT_ALONE = [
    "auto parsed = codec::parse_json_counted(body);",
    "auto parsed = codec::parse_json_kept(body, kept);",
    "auto parsed = codec::parse_json_kept_in_place(std::move(body), kept);",
    "auto parsed = codec::parse_json_in_place(std::move(body), &share);",
    "auto parsed = codec::parse_json_kept_when_large(body, kept, &tree);",
    "// codec::parse_json(body) would build the tree uncounted",
    'log("codec::parse_json failed");',
    "auto record = codec::from_text<TaskAnswer>(text);",
    "bool my_parse_json(std::string_view text);",
    "reader.skip_value();",
]


class CheckParses(unittest.TestCase):
    def test_each_uncounted_parse_is_refused_on_its_line(self):
        for code, what in REFUSED.items():
            with self.subTest(code=code):
                self.assertEqual(CHECK.faults("int x;\n" + code + "\n"), [(2, what)])

    def test_counted_parses_and_look_alikes_are_left_alone(self):
        for code in LEFT_ALONE:
            with self.subTest(code=code):
                self.assertEqual(CHECK.faults(code + "\n"), [])

    def test_a_block_comment_keeps_the_line_count(self):
        self.assertEqual(CHECK.faults("/* a\nb */\nauto v = codec::parse_json(t);\n"), [(3, "codec::parse_json")])

    def test_every_allowed_file_gives_its_reason(self):
        for name, reason in CHECK.ALLOWED.items():
            with self.subTest(name=name):
                self.assertTrue(reason.strip())


if __name__ == "__main__":
    unittest.main()
