#include <gtest/gtest.h>

#include <string>

#include "platform/Wipe.h"

// A text that once held a longer secret: the wipe reaches every byte of its
// buffer, not only the text it holds now, and leaves the buffer in place.
TEST(WipeText, ClearsTheWholeBufferInPlace) {
    std::string text(64, 's');
    text.resize(3);
    const char* buffer = text.data();
    const size_t room = text.capacity();
    qb::wipeText(text);
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(text.data(), buffer);
    for (size_t i = 0; i < room; ++i)
        ASSERT_EQ(buffer[i], '\0') << "byte " << i;
}
