/*
 * Checks des_ecb_encipher and des_ecb_decipher against published vectors in both directions, then
 * checks with_fill, the key length, the parity bits and partial blocks.
 */
#include "tonesource/des_cipher.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quallis {
namespace {

// Takes two hex digits per byte; a lone last digit is dropped by the i + 1 test.
std::string bytes(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Published DES vectors: FIPS 81's ECB example ("Now is the time for all "),
// and the well-known single blocks.
TEST(DesCipher, PublishedVectors) {
    struct Case {
        const char *key, *plain, *cipher;
    };
    const Case cases[] = {
        {"0123456789abcdef", "4e6f77206973207468652074696d6520666f7220616c6c20",
         "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53"},
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"0e329232ea6d0d73", "8787878787878787", "0000000000000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(des_ecb_encipher(bytes(c.plain), bytes(c.key)), bytes(c.cipher)) << c.key;
        EXPECT_EQ(des_ecb_decipher(bytes(c.cipher), bytes(c.key)), bytes(c.plain)) << c.key;
    }
}

TEST(DesCipher, FillKeysAndLengths) {
    const std::string text(61, 'x');
    const std::string filled = with_fill(text);
    // The 61 bytes get three ';' to reach 64, which is eight whole 8-byte blocks.
    EXPECT_EQ(filled, text + ";;;");
    EXPECT_EQ(with_fill(std::string(64, 'x')).size(), 64u) << "already whole blocks: no fill";
    EXPECT_EQ(with_fill(""), "");
    const std::string cipher = des_ecb_encipher(filled, "K3y!abcd");
    EXPECT_EQ(cipher.size(), 64u);
    EXPECT_EQ(des_ecb_decipher(cipher, "K3y!abcd"), filled);
    // The lowest bit of each key byte is DES's parity bit: ignored.
    EXPECT_EQ(des_ecb_decipher(cipher, "J2x `cbe"), filled);
    // d (0x64) against f (0x66) differs in a bit that DES uses, so this is another key.
    EXPECT_NE(des_ecb_decipher(cipher, "K3y!abcf"), filled);
    EXPECT_EQ(des_ecb_decipher(cipher.substr(1), "K3y!abcd"), std::nullopt) << "not whole blocks";
    // Keys one character short and one character long both throw.
    EXPECT_THROW(des_ecb_encipher(filled, "1234567"), std::runtime_error);
    EXPECT_THROW(des_ecb_encipher(filled, "123456789"), std::runtime_error);
}

}  // namespace
}  // namespace quallis
