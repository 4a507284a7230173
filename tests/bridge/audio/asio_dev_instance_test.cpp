// Its own program: whether the crosstalk library is loaded shows whether the card was created.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "audio/asio_dev.h"

namespace {

bool LibraryLoaded() {
    void* h = dlopen(SAYLOOM_LIBRARY_DIR "/libBrevlin.so", RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

// Releasing a waveIn session asks whether the card is initialised: that never creates it.
TEST(AsioDevInstance, AskingDoesNotCreateTheCard) {
    ASSERT_FALSE(LibraryLoaded());
    EXPECT_FALSE(Asio::AsioDev::IsInstanceInit());
    EXPECT_FALSE(LibraryLoaded());
    Asio::AsioDev& card = Asio::AsioDev::Instance();
    EXPECT_TRUE(LibraryLoaded());
    EXPECT_TRUE(card.HasLibrary());
    EXPECT_EQ(&card, &Asio::AsioDev::Instance());
    EXPECT_FALSE(Asio::AsioDev::IsInstanceInit());
}

}  // namespace
