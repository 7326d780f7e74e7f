// PINs pass from the prompt into the signer's cache without leaving a copy.
#include <gtest/gtest.h>

#include <string>

#include "esign/SecretText.h"

TEST(SecretText, TakingAPinWipesWhereItCameFrom) {
    // A short PIN lives inside the string object, a long one on the heap.
    for (const std::string& expected : {std::string("1234"), std::string(40, '7')}) {
        SCOPED_TRACE(expected.size());
        std::string pin = expected;
        const char* storage = pin.data();
        esign::SecretText secret;
        secret.takeFrom(pin);
        ASSERT_TRUE(secret.present());
        EXPECT_EQ(std::string(secret.data(), secret.size()), expected);
        EXPECT_EQ(secret.data()[secret.size()], '\0');
        EXPECT_TRUE(pin.empty());
        ASSERT_EQ(pin.data(), storage);
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(storage[i], '\0') << i;
        secret.clear();
        EXPECT_FALSE(secret.present());
        EXPECT_EQ(secret.data(), nullptr);
    }
}
