// The shell's icon decoding shares the core's decoding budget with every
// other image operation: it waits while others hold the budget, gives its
// share back when done, and an icon that could never fit is refused before
// any pixel is decoded.
#include "desktop/image_decode.hpp"

#include <chrono>
#include <cmath>
#include <future>

#include <gtest/gtest.h>

#include "base/memory_budget.hpp"
#include "image/decode_budget.hpp"
#include "image/fixtures.hpp"

namespace quorvane::desktop::image_decode_test {
namespace {

using namespace std::chrono_literals;

// A PNG signature and header only: enough for the size to be read.
std::vector<std::uint8_t> png_header(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (std::uint32_t side : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(side >> shift));
    for (std::uint8_t b : {8, 6, 0, 0, 0, 0, 0, 0, 0}) out.push_back(b);  // RGBA, then a CRC left unchecked
    return out;
}

TEST(IconDecodeBudget, AnIconWaitsForTheBudgetAndGivesItsShareBack) {
    const auto png = image::fixture::png_of(image::fixture::gradient(64, 64));
    auto others = image::reserve_decode(image::decode_budget_bytes() - 1000);
    ASSERT_TRUE(others) << others.error();
    auto decoding = std::async(std::launch::async, [&] { return decode_image(png); });
    // It cannot start while the budget is held; a broken wait would finish.
    EXPECT_EQ(decoding.wait_for(300ms), std::future_status::timeout);
    *others = image::DecodeTicket();
    ASSERT_EQ(decoding.wait_for(30s), std::future_status::ready);
    {
        const auto icon = decoding.get();
        ASSERT_TRUE(icon) << icon.error();
        EXPECT_EQ(icon->width, 64u);
        EXPECT_EQ(icon->rgba.size(), 64u * 64u * 4u);
        // Once it is decoded, only the kept pixels stay counted, for as long
        // as the image lives.
        EXPECT_EQ(icon->share.bytes(), icon->rgba.size());
        EXPECT_EQ(base::memory_budget_held(), icon->rgba.size());
        auto beside = image::reserve_decode(image::decode_budget_bytes() - icon->rgba.size());
        EXPECT_TRUE(beside) << beside.error();
    }
    auto whole = std::async(std::launch::async, [] { return image::reserve_decode(image::decode_budget_bytes()); });
    ASSERT_EQ(whole.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(whole.get());
}

TEST(IconDecodeBudget, AnIconThatCouldNeverFitIsRefusedNamingItsSizeAndTheBudget) {
    // Within the side cap, but its pixels and their copy pass the budget.
    const auto side = static_cast<std::uint32_t>(std::sqrt(double(image::decode_budget_bytes()) / 8)) + 2;
    ASSERT_LE(side, kMaxImageSide);
    const auto header = png_header(side, side);
    const auto refused = decode_image(header);
    ASSERT_FALSE(refused);
    const std::uint64_t need = header.size() + image::held_for(side, side, 4);
    EXPECT_EQ(refused.error(), "image needs " + std::to_string(need) +
                                   " bytes decoded, more than the decoding budget of " +
                                   std::to_string(image::decode_budget_bytes()) + " bytes");
}

}  // namespace
}  // namespace quorvane::desktop::image_decode_test
