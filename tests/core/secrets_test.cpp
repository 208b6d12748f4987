/*
 * Tests SecretBox, which protects text under a per-user key file and marks the result with
 * SecretBox::marker. It also tests read_stored_password and read_stored_key, which accept
 * protected values as well as older stored forms. The key file appears on the first protect with
 * mode 0600, and any box given the same path shares it. A value protected under one key reads as
 * empty under another key, and so does an altered value.
 */
#include "core/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_folder.h"

namespace quallis {
namespace {

TEST(Secrets, RoundTripUnderTheUsersKey) {
    test::TempFolder dir;
    const auto key_file = dir / "cfg" / "quallis" / "secret.key";
    SecretBox box{key_file};
    // Unprotecting before any key exists gives an empty result.
    EXPECT_EQ(box.unprotect(std::string(SecretBox::marker) + "AAAA"), "");
    EXPECT_FALSE(std::filesystem::exists(key_file)) << "reading never creates the key";

    for (const std::string& plain : std::vector<std::string>{"", "hunter2", "p\xC3\xA4ss w=rd:%;#", std::string(300, 'x')}) {
        const std::string stored = box.protect(plain);
        EXPECT_TRUE(SecretBox::is_protected(stored));
        // The stored form must not contain the plain text. For the empty text "\x01" is searched
        // instead, because find("") always matches at position 0.
        EXPECT_EQ(stored.find(plain.empty() ? "\x01" : plain), std::string::npos);
        EXPECT_EQ(box.unprotect(stored), plain);
        EXPECT_EQ(read_stored_password(box, stored), plain);
        EXPECT_EQ(read_stored_key(box, stored), plain);
    }
    EXPECT_NE(box.protect("same"), box.protect("same")) << "fresh nonce every time";

    struct stat st {};
    ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    SecretBox second{key_file};  // another process of the same user
    EXPECT_EQ(second.unprotect(box.protect("shared")), "shared");
}

TEST(Secrets, ForeignOrDamagedValuesReadEmpty) {
    test::TempFolder dir;
    SecretBox mine{dir / "a" / "secret.key"}, theirs{dir / "b" / "secret.key"};
    std::string stored = mine.protect("top secret");
    EXPECT_EQ(theirs.unprotect(stored), "");
    EXPECT_EQ(read_stored_password(theirs, stored), "");
    // Changing one character near the end makes the value read as empty rather than as altered
    // text.
    stored[stored.size() - 3] = stored[stored.size() - 3] == 'A' ? 'B' : 'A';
    EXPECT_EQ(mine.unprotect(stored), "");
}

// Older passwords are Base64 of UTF-8, read strictly: padding is required, and a bad length or
// bytes that are not UTF-8 give an empty result.
TEST(Secrets, OlderPasswordForms) {
    test::TempFolder dir;
    SecretBox box{dir / "secret.key"};
    const std::pair<const char*, const char*> cases[] = {
        {"cGFzc3dvcmQ=", "password"},
        {"cGFz c3dv\ncmQ=", "password"},  // characters outside the alphabet are skipped
        {"cGFzc3dvcmQ", ""},              // missing padding
        {"cGFzc", ""},                    // length that cannot be Base64
        {"//79", ""},                     // bytes that are not UTF-8
        {"", ""},
        {"w6k=", "\xC3\xA9"},
    };
    for (const auto& [stored, plain] : cases) EXPECT_EQ(read_stored_password(box, stored), plain) << stored;
    // An unmarked key is returned as stored, with no Base64 decoding.
    EXPECT_EQ(read_stored_key(box, "abcDEF123"), "abcDEF123");
}

}  // namespace
}  // namespace quallis
