// TLS test material made with the openssl command: a test CA and server certificates in a
// temporary folder, and an `openssl s_server` on 127.0.0.1 started and stopped by its PID.
#ifndef FERNWHEEL_TESTS_TLS_TEST_SUPPORT_H
#define FERNWHEEL_TESTS_TLS_TEST_SUPPORT_H

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// In a child process: becomes the program (searched on PATH) or ends with status 127.
[[noreturn]] inline void exec_program(const std::vector<std::string> &arguments)
{
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// Runs a program to its end with its output discarded; true when it exited with status 0.
inline bool run_program(const std::vector<std::string> &arguments)
{
    pid_t pid = fork();
    if (pid == 0) {
        int null_device = open("/dev/null", O_WRONLY);
        dup2(null_device, 1);
        dup2(null_device, 2);
        exec_program(arguments);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A test CA and, signed by it or not, server certificates that all share one server key.
struct test_pki {
    std::string dir;
    std::string ca;  // the CA certificate
    std::string key; // the server key

    // key_algorithm: "rsa:2048" or "ec" (P-256, quick to make).
    explicit test_pki(const std::string &key_algorithm = "ec")
    {
        char pattern[] = "/tmp/fernwheel_tls_XXXXXX";
        dir = mkdtemp(pattern);
        ca = dir + "/ca.pem";
        key = dir + "/server.key";
        std::vector<std::string> new_key = {"-newkey", key_algorithm};
        if (key_algorithm == "ec")
            new_key.insert(new_key.end(), {"-pkeyopt", "ec_paramgen_curve:prime256v1"});
        std::vector<std::string> make_ca = {"openssl", "req", "-x509", "-nodes", "-keyout", dir + "/ca.key",
                                            "-out", ca, "-days", "2", "-subj", "/CN=Fernwheel Test CA",
                                            "-addext", "basicConstraints=critical,CA:TRUE",
                                            "-addext", "keyUsage=critical,keyCertSign,cRLSign"};
        make_ca.insert(make_ca.begin() + 3, new_key.begin(), new_key.end());
        run_program(make_ca);
        std::vector<std::string> make_key = {"openssl", "genpkey", "-out", key, "-algorithm"};
        if (key_algorithm == "ec")
            make_key.insert(make_key.end(), {"EC", "-pkeyopt", "ec_paramgen_curve:prime256v1"});
        else
            make_key.insert(make_key.end(), {"RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
        run_program(make_key);
    }

    ~test_pki() { std::filesystem::remove_all(dir); }

    // A certificate for the names (subjectAltName text) signed by the CA, valid for days (a
    // negative count makes one that has already expired); returns its file name.
    std::string signed_certificate(const std::string &name, const std::string &alt_names, int days) const
    {
        std::string request = dir + "/" + name + ".csr", extensions = dir + "/" + name + ".ext";
        std::string certificate = dir + "/" + name + ".pem";
        std::ofstream(extensions) << "subjectAltName=" << alt_names << "\n";
        run_program({"openssl", "req", "-new", "-key", key, "-out", request, "-subj", "/CN=" + name});
        run_program({"openssl", "x509", "-req", "-in", request, "-CA", ca, "-CAkey", dir + "/ca.key",
                     "-CAcreateserial", "-days", std::to_string(days), "-extfile", extensions, "-out", certificate});
        return certificate;
    }

    // A certificate for the names that signs itself.
    std::string self_signed_certificate(const std::string &name, const std::string &alt_names) const
    {
        std::string certificate = dir + "/" + name + ".self.pem";
        run_program({"openssl", "req", "-x509", "-key", key, "-out", certificate, "-days", "2", "-subj",
                     "/CN=" + name, "-addext", "subjectAltName=" + alt_names});
        return certificate;
    }
};

// `openssl s_server` on 127.0.0.1 with an ephemeral port; its standard input and output are
// pipes of the test. Stopped by its PID when destroyed.
struct tls_server {
    pid_t pid = -1;
    int input = -1;  // what is written here goes to the TLS client (or a command line: "Q")
    int output = -1; // what the server prints, including what the client sent
    int port = 0;
    std::string printed;

    tls_server(const std::string &certificate, const std::string &key, const std::vector<std::string> &options)
    {
        int to_server[2], from_server[2];
        if (pipe2(to_server, O_CLOEXEC) || pipe2(from_server, O_CLOEXEC))
            return;
        pid = fork();
        if (pid == 0) {
            dup2(to_server[0], 0);
            dup2(from_server[1], 1);
            dup2(from_server[1], 2);
            std::vector<std::string> arguments = {"openssl", "s_server", "-accept", "127.0.0.1:0",
                                                  "-cert", certificate, "-key", key};
            arguments.insert(arguments.end(), options.begin(), options.end());
            exec_program(arguments);
        }
        ::close(to_server[0]);
        ::close(from_server[1]);
        input = to_server[1];
        output = from_server[0];
        if (wait_for_output("ACCEPT 127.0.0.1:", 5000)) {
            size_t at = printed.find("ACCEPT 127.0.0.1:");
            port = atoi(printed.c_str() + at + 17);
        }
    }

    ~tls_server() { stop(); }

    // Reads the server's output until it holds text or ms milliseconds have passed.
    bool wait_for_output(const std::string &text, int ms)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (printed.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd entry = {output, POLLIN, 0};
            if (left.count() <= 0 || poll(&entry, 1, static_cast<int>(left.count())) != 1)
                return false;
            char buffer[4096];
            ssize_t count = read(output, buffer, sizeof buffer);
            if (count <= 0)
                return false;
            printed.append(buffer, count);
        }
        return true;
    }

    void send_line(const std::string &line) { (void)!write(input, line.data(), line.size()); }

    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
        if (input != -1)
            ::close(input);
        if (output != -1)
            ::close(output);
        input = output = -1;
    }
};

#endif
