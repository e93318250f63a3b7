/*
 * Pins down which image URLs the checker accepts, using one table of URLs and verdicts. Public
 * dotted names and public IPv4 addresses pass over http or https; credentials, whitespace,
 * backslashes, single-label or local names and private ranges do not. Every refusal must carry the
 * same code and message, whatever the cause.
 */
#include "video/mvdance/client/image_url_check.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvane::video::mvdance {
namespace {

TEST(MvdanceImageUrlCheck, PublicHostsOnly) {
    struct Row {
        std::string url;
        bool passes;
    };
    const std::vector<Row> rows = {
        {"https://cdn.example.com/a.png", true},
        {"http://images.example.org:8080/x/y.jpg?size=2", true},
        {"https://cdn.example.com./a.png", true},  // judged without the trailing dot
        {"https://172.32.0.1/a.png", true},
        {"https://100.128.0.1/a.png", true},
        {"https://198.20.0.1/a.png", true},
        {"https://xn--bcher-kva.example/a.png", true},
        {"https://cdn.example.com/a b.png", false},
        {"https://cdn.example.com/a\tb.png", false},
        {"https://cdn.example.com/a\u00a0b.png", false},
        {"https://cdn.example.com/a\u3000b.png", false},
        {"https://cdn.example.com/a\u0085b.png", false},
        {"https://cdn.example.com\\a.png", false},
        {"", false},
        {"ftp://cdn.example.com/a.png", false},
        {"https://user@cdn.example.com/a.png", false},
        {"https://user:pw@cdn.example.com/a.png", false},
        {"https://intranet/a.png", false},
        {"https://[2001:db8::1]/a.png", false},
        {"https://localhost/a.png", false},
        {"https://printer.local/a.png", false},
        {"https://db.internal./a.png", false},
        {"https://router.lan/a.png", false},
        {"https://nas.home/a.png", false},
        {"https://1.0.0.127.in-addr.arpa/a.png", false},
        {"https://10.1.2.3/a.png", false},
        {"https://172.31.0.1/a.png", false},
        {"https://192.168.1.1/a.png", false},
        {"https://100.64.0.1/a.png", false},
        {"https://169.254.1.1/a.png", false},
        {"https://0.1.2.3/a.png", false},
        {"https://224.0.0.1/a.png", false},
        {"https://198.19.0.1/a.png", false},
        {"https://255.255.255.255/a.png", false},
        // Other spellings of private addresses, as the URL standard reads them.
        {"https://0x7f.1/a.png", false},
        {"https://0xA.1.2.3/a.png", false},
        {"https://3232235777/a.png", false},  // 192.168.1.1
        {"https://0300.0250.1.1/a.png", false},
        {"https://127.1/a.png", false},
        {"https://-cdn.example.com/a.png", false},
        {"https://cdn-.example.com/a.png", false},
        {"https://cdn_1.example.com/a.png", false},
    };
    for (const Row& row : rows) {
        const auto result = check_mvdance_image_url(row.url);
        EXPECT_EQ(result.has_value(), row.passes) << row.url;
        // The error exists only on refusal, so a URL that passes must not reach these checks.
        if (!result) {
            EXPECT_EQ(result.error().code, "invalid_image_url");
            EXPECT_EQ(result.error().message, kFrozenRequestInvalidMessage);
        }
    }
}

}  // namespace
}  // namespace quorvane::video::mvdance
