/*
 * Checks how JSON becomes the three text request structs, and the exact error text when it does
 * not. Tables of input and expected error run through one template helper per struct, and further
 * tests look at the values read and at reading straight from text. The structs can be given as
 * objects or as arrays in field order, and both forms are covered. Range and type errors come from
 * the readers, while trimming and limits on the values are left to later steps.
 */
#include "textgen/requests.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "codec/codec.hpp"

namespace quorvane::textgen {
namespace {

using codec::Json;

// Parses to a value first, so the table inputs must be well-formed JSON. The type has to be named
// in the call, as no argument carries it.
template <class T>
std::string read_error(std::string_view text) {
    auto read = codec::from_value<T>(Json::parse(text));
    return read ? std::string() : read.error().text();
}

struct ReaderCase {
    const char* json;
    const char* error;  // empty: reads; else the reader's whole text
};

// Uses EXPECT so that one wrong case does not hide the rest, and prints the JSON to tell them
// apart.
template <class T>
void check_table(std::span<const ReaderCase> cases) {
    for (const ReaderCase& c : cases) EXPECT_EQ(read_error<T>(c.json), c.error) << c.json;
}

TEST(TextGenerationRequestReader, Table) {
    // Unknown keys are ignored, and null counts as absent for the optional fields but is a type
    // error for prompt and model. With both of those missing, prompt is reported. For max_tokens,
    // 4294967295 is the largest value that fits, and 4096.0 is refused for being a floating point
    // number although it is whole. The array form needs all nine elements, with null in the
    // optional places: two are too few, ten too many.
    const ReaderCase cases[] = {
        {R"({"prompt":"p","model":"m"})", ""},
        {R"({"prompt":"","model":"","requestId":"x","other":[1]})", ""},
        {R"({"prompt":"p","model":"m","temperature":null,"max_tokens":null,"include_completion_status":null,)"
         R"("provider":null,"api_key":null,"reference_images":null,"extra_params":null})",
         ""},
        {R"({"prompt":"p"})", "missing field `model`"},
        {R"({"model":"m"})", "missing field `prompt`"},
        {R"({})", "missing field `prompt`"},
        {R"({"prompt":null,"model":"m"})", "invalid type: null, expected a string"},
        {R"({"prompt":"p","model":5})", "invalid type: integer `5`, expected a string"},
        {R"({"prompt":"p","model":"m","max_tokens":4294967295})", ""},
        {R"({"prompt":"p","model":"m","max_tokens":4096.0})", "invalid type: floating point `4096.0`, expected u32"},
        {R"({"prompt":"p","model":"m","max_tokens":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"prompt":"p","model":"m","max_tokens":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"prompt":"p","model":"m","temperature":"0.5"})", "invalid type: string \"0.5\", expected f32"},
        {R"({"prompt":"p","model":"m","include_completion_status":1})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"prompt":"p","model":"m","reference_images":["a",2]})", "invalid type: integer `2`, expected a string"},
        {R"({"prompt":"p","model":"m","reference_images":"a"})", "invalid type: string \"a\", expected a sequence"},
        {R"({"prompt":"p","model":"m","extra_params":[]})", "invalid type: sequence, expected a map"},
        {R"({"prompt":"p","model":"m","extra_params":"x"})", "invalid type: string \"x\", expected a map"},
        {R"({"prompt":"p","model":"m","extra_params":{}})", ""},
        {R"(["p","m",null,null,null,null,null,null,null])", ""},
        {R"(["p","m"])", "invalid length 2, expected struct TextGenerationRequestDto with 9 elements"},
        {R"(["p","m",null,null,null,null,null,null,null,null])", "invalid length 10, expected fewer elements in array"},
        {R"("p")", "invalid type: string \"p\", expected struct TextGenerationRequestDto"},
        {R"(null)", "invalid type: null, expected struct TextGenerationRequestDto"},
    };
    check_table<TextGenerationRequestDto>(cases);
}

TEST(TextGenerationRequestReader, ReadsEveryField) {
    auto read = codec::from_value<TextGenerationRequestDto>(Json::parse(
        R"({"prompt":" p ","model":"m","temperature":1,"max_tokens":7,"include_completion_status":true,)"
        R"("provider":"deepseek","api_key":" k ","reference_images":["b","a"],"extra_params":{"z":1,"a":{"b":2}}})"));
    ASSERT_TRUE(read) << read.error().text();
    // Spaces around prompt and key survive the reader; generate_text trims the key itself.
    EXPECT_EQ(read->prompt, " p ");
    // Written as the integer 1 in the JSON, which this field accepts, whereas max_tokens does not
    // take a floating point number.
    EXPECT_EQ(read->temperature, 1.0f);
    EXPECT_EQ(read->max_tokens, 7u);
    EXPECT_EQ(read->include_completion_status, true);
    EXPECT_EQ(read->api_key, " k ");
    // The order of the images is kept, not sorted.
    EXPECT_EQ(read->reference_images, (std::vector<std::string>{"b", "a"}));
    ASSERT_TRUE(read->extra_params);
    EXPECT_EQ(read->extra_params->at("a"), Json::parse(R"({"b":2})"));

    // Beyond the 32-bit range a temperature reads as an infinity; the checks come later.
    auto huge = codec::from_text<TextGenerationRequestDto>(R"({"prompt":"p","model":"m","temperature":1e300})");
    ASSERT_TRUE(huge) << huge.error().text();
    // A 32-bit float ends near 3.4e38, so 1e300 overflows it without a read error.
    EXPECT_TRUE(std::isinf(*huge->temperature));
}

TEST(TextGenerationRequestReader, TextFormRefusesARepeatedKey) {
    // Read straight from the text, where both "model" keys can still be seen, and not through a
    // parsed value as in the tables.
    auto read = codec::from_text<TextGenerationRequestDto>(R"({"prompt":"p","model":"m","model":"n"})");
    ASSERT_FALSE(read);
    // Only this part of the message is fixed; text around it may vary.
    EXPECT_NE(read.error().text().find("duplicate field `model`"), std::string::npos) << read.error().text();
}

TEST(StreamRequestReaders, CommerceAdTable) {
    // Here request_id, provider and api_key are required as well. The array form starts with those
    // five required fields, prompt first and api_key last, followed by four optional ones, so five
    // elements alone are too short.
    const ReaderCase cases[] = {
        {R"({"prompt":"p","request_id":"r","model":"m","provider":"x","api_key":"k"})", ""},
        {R"({"prompt":"p","request_id":"r","model":"m","provider":"x"})", "missing field `api_key`"},
        {R"({"request_id":"r"})", "missing field `prompt`"},
        {R"({"prompt":"p","request_id":"r","model":"m","provider":"x","api_key":"k","max_tokens":1.5})",
         "invalid type: floating point `1.5`, expected u32"},
        {R"(["p","r","m","x","k",null,null,null,null])", ""},
        {R"(["p","r","m","x","k"])",
         "invalid length 5, expected struct CommerceAdAgentStreamRequestDto with 9 elements"},
        {R"(true)", "invalid type: boolean `true`, expected struct CommerceAdAgentStreamRequestDto"},
    };
    check_table<CommerceAdAgentStreamRequestDto>(cases);
}

TEST(StreamRequestReaders, DirectorTable) {
    // The text goes by content here; a prompt key is merely unknown, so the second case reports
    // content as missing. The optional batch_label sits third in the array form, between
    // request_id and model, which is why the full array has a null there.
    const ReaderCase cases[] = {
        {R"({"content":"c","request_id":"r","model":"m","provider":"x","api_key":"k"})", ""},
        {R"({"prompt":"c","request_id":"r","model":"m","provider":"x","api_key":"k"})", "missing field `content`"},
        {R"({"content":"c","request_id":"r","batch_label":3,"model":"m","provider":"x","api_key":"k"})",
         "invalid type: integer `3`, expected a string"},
        {R"(["c","r",null,"m","x","k",null,null,null])", ""},
        {R"(["c","r"])", "invalid length 2, expected struct ScriptDirectorStoryboardStreamRequestDto with 9 elements"},
        {R"(1)", "invalid type: integer `1`, expected struct ScriptDirectorStoryboardStreamRequestDto"},
    };
    check_table<ScriptDirectorStoryboardStreamRequestDto>(cases);
}

}  // namespace
}  // namespace quorvane::textgen
