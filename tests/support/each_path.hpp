#pragma once
// Runs a parameterised test on each way a reader can take its bytes (plain
// or wide), where the processor has it, and puts back the way taken before:
// the wide way is chosen at start, so without this only it would be tested.
#include <string>
#include <tuple>
#include <type_traits>

#include <gtest/gtest.h>

namespace quorvane::test_support {

template <class Path>
std::string path_name(Path path) {
    switch (path) {
        case Path::Plain: return "Plain";
        case Path::Avx2: return "Avx2";
        case Path::Avx512: return "Avx512";
    }
    return "Unknown";
}

template <class Path>
std::string path_param_name(const testing::TestParamInfo<Path>& info) {
    return path_name(info.param);
}

// `current` answers the way taken now; `use` takes another, or answers false
// when the processor lacks it. A test with more than the path to vary takes
// a tuple whose first member is the path.
template <class Path, Path (*current)(), bool (*use)(Path), class Param = Path>
class EachPathTest : public testing::TestWithParam<Param> {
protected:
    static Path path_of(const Param& param) {
        if constexpr (std::is_same_v<Param, Path>)
            return param;
        else
            return std::get<0>(param);
    }
    void SetUp() override {
        before_ = current();
        const Path path = path_of(this->GetParam());
        if (!use(path)) GTEST_SKIP() << "this processor cannot take the " << path_name(path) << " path";
    }
    void TearDown() override { ASSERT_TRUE(use(before_)); }

private:
    Path before_ = Path::Plain;
};

}  // namespace quorvane::test_support
