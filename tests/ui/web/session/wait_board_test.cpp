// The update source as the pages name it: what a page shows of the source
// holds no password, token or query value, whatever characters they hold.
#include <gtest/gtest.h>

#include "system/secrets.h"
#include "ui/web/session/wait_board.h"

TEST(ShownSource, HidesTheSecretsOfTheSourcesAddress) {
    const struct {
        const char* url;
        const char* shown;
    } rows[] = {
        {"https://updates.example/files/", "https://updates.example/files/"},
        {"https://updates.example:8443/files/", "https://updates.example:8443/files/"},
        {"/srv/source/", "/srv/source/"},
        {"https://user:secret@updates.example/files/", "https://user:********@updates.example/files/"},
        {"https://token@updates.example/files/", "https://********@updates.example/files/"},
        // Raw characters that end an address's parts elsewhere.
        {"https://user:pa/ss@updates.example/files/", "https://user:********@updates.example/files/"},
        {"https://user:pa#ss@updates.example/files/", "https://user:********@updates.example/files/"},
        {"https://user:pa?ss@updates.example/files/", "https://user:********@updates.example/files/"},
        {"https://user:pa ss@updates.example/files/", "https://user:********@updates.example/files/"},
        {"https://user:p@ss@updates.example/files/", "https://user:********@updates.example/files/"},
        {"https://us/er:pass@updates.example/", "https://********@updates.example/"},
        // The query's values, and a fragment.
        {"https://updates.example/files/?token=abc123", "https://updates.example/files/?token=********"},
        {"https://updates.example/files/?a=1&token=abc&b", "https://updates.example/files/?a=********&token=********&********"},
        {"https://updates.example/files/?token=abc#part", "https://updates.example/files/?token=********"},
        {"https://updates.example/files/#token=abc", "https://updates.example/files/"},
        {"https://u:p@updates.example/f/?token=a@b", "https://u:********@b"},
        // Without a scheme: the same parts hidden.
        {"user:secret@updates.example/files/", "user:********@updates.example/files/"},
        {"token@updates.example/files/", "********@updates.example/files/"},
        {"updates.example/files/?token=abc123", "updates.example/files/?token=********"},
        {"/srv/source/?key=abc#part", "/srv/source/?key=********"},
    };
    for (const auto& row : rows) EXPECT_EQ(secrets::mask_source_url(row.url), row.shown) << row.url;
}
