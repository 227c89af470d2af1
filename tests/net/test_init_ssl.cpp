/*
 * Checks that init_ssl does its setup only once. A first call that cannot load its chain file
 * returns 0, logs the error and keeps the context it built. A later call returns 1 without output
 * and leaves the same context.
 */
#include "net/ssl_context.h"

#include <gtest/gtest.h>

namespace {

TEST(InitSsl, RunsOnceEvenAfterAFailure)
{
    lumo_ssl_file_name missing = {"/nonexistent/ca.pem", nullptr};
    ssl_server_certificate_chain_files = &missing;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, init_ssl());
    std::string printed = testing::internal::GetCapturedStdout();
    // find returning 0 means the message opens the output, with the library's own error text after
    // "error:".
    EXPECT_EQ(0u, printed.find("Error in init_ssl(), unable to load server certificate chain from file "
                               "'/nonexistent/ca.pem'.\nerror:"))
        << printed;
    EXPECT_NE(nullptr, lumo_ssl_context); // made, partly configured, kept

    ssl_server_certificate_chain_files = nullptr;
    SSL_CTX *first = lumo_ssl_context;
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, init_ssl());
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(first, lumo_ssl_context);
}

} // namespace
