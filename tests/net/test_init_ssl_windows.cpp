// init_ssl() on Windows: the Schannel credentials and the configured trusted certificates.
#include "net/schannel_context.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

namespace {

TEST(InitSslWindows, RunsOnceEvenAfterAFailure)
{
    // A file that holds no certificate is refused like one that cannot be read.
    const char *readable = "init_ssl_trusted.pem";
    FILE *file = fopen(readable, "wb");
    ASSERT_NE(nullptr, file);
    fputs("no certificate in here\n", file);
    fclose(file);
    lumo_ssl_file_name not_a_certificate = {readable, nullptr};
    ssl_server_certificate_chain_files = &not_a_certificate;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, init_ssl());
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0u, printed.find("Error in init_ssl(), unable to load server certificate chain from file "
                               "'init_ssl_trusted.pem'.\nstatus 0x"))
        << printed;
    EXPECT_EQ(1, lumo_schannel_ready); // the credentials were made and are kept

    ssl_server_certificate_chain_files = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, init_ssl());
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    remove(readable);
}

} // namespace
