// The TLS layer of lumo_tcp_socket on Windows: Schannel through SSPI with the shared credentials
// of init_ssl(). Schannel only turns bytes into records and back; the bytes go through the
// socket's own non-blocking calls, so a handshake that has to wait for the peer returns 0 and
// goes on when called again, as with OpenSSL on Linux.
#include "net/tcp_socket.h"
#include "net/peer_name.h"

#include "net/schannel_context.h"
#include "support/log.h"
#include "support/string_buffer.h"

#include <cstdio>
#include <cstring>
#include <schannel.h>

// Room for the largest record (16 KiB of data plus header, padding and authentication) and more.
enum : size_t { record_room = 1 << 15 };

struct lumo_tls_session {
    CtxtHandle context;
    int has_context;      // context holds a handshake under way or done
    int handshake_done;   // Schannel has finished; its last token may still wait in outgoing
    int wants_write;      // the last step waits for room to send
    SecPkgContext_StreamSizes sizes;
    char incoming[2 * record_room]; // bytes received and not yet taken by Schannel
    size_t incoming_used;
    char outgoing[record_room]; // bytes Schannel made that the socket has not taken yet
    size_t outgoing_length, outgoing_sent;
    char plain[record_room]; // decrypted bytes the caller has not read yet
    size_t plain_length, plain_taken;
    char failure[128]; // what failed last, for report_ssl_error; empty when nothing did
};

static const unsigned long context_wishes = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                            ISC_REQ_CONFIDENTIALITY | ISC_REQ_STREAM | ISC_REQ_ALLOCATE_MEMORY |
                                            ISC_REQ_MANUAL_CRED_VALIDATION | ISC_REQ_EXTENDED_ERROR;

// Records a failed SSPI call with its status; -1.
static int fail_call(lumo_tls_session *session, const char *call, long status)
{
    snprintf(session->failure, sizeof session->failure, "%s failed, status 0x%08lX", call,
             static_cast<unsigned long>(status));
    return -1;
}

// Records a failed socket call with its result code (0: the peer ended the stream); -1.
static int fail_socket_call(lumo_tls_session *session, const char *call, int32_t code)
{
    if (code == 0)
        snprintf(session->failure, sizeof session->failure, "%s: the peer ended the connection", call);
    else
        snprintf(session->failure, sizeof session->failure, "%s failed, socket code %d", call, static_cast<int>(code));
    return -1;
}

// The name the server's certificate must carry: the one set, or the address connected to.
// Schannel is given the peer name at every handshake step; all a new session needs beforehand
// is the shared credentials.
int lumo_tcp_socket::ssl_set_peer_checks() { return lumo_schannel_ready; }

int32_t lumo_tcp_socket::tls_start()
{
    tls_free();
    if (!ssl_set_peer_checks()) {
        log_net("Unable to allocate SSL struct in lumo_tcp_socket::ssl_try_connect(), did you run "
                "lumo_ssl_network_startup()?",
                LUMO_LOG_SURVIVABLE);
        report_ssl_error(0);
        return fail_ssl();
    }
    ssl = new lumo_tls_session();
    return 1;
}

int lumo_tcp_socket::tls_wants_write() const { return ssl->wants_write; }

// Sends what waits in outgoing: 1 all sent, 0 the socket has no room, -1 failed.
static int send_outgoing(lumo_network_socket &socket, lumo_tls_session *session)
{
    while (session->outgoing_sent < session->outgoing_length) {
        int32_t sent = socket.send(session->outgoing + session->outgoing_sent,
                                   static_cast<int32_t>(session->outgoing_length - session->outgoing_sent));
        if (sent < 0) {
            session->wants_write = lumo_socket_error_would_block(sent);
            return session->wants_write ? 0 : fail_socket_call(session, "send()", sent);
        }
        session->outgoing_sent += sent;
    }
    session->wants_write = 0;
    session->outgoing_length = session->outgoing_sent = 0;
    return 1;
}

// Receives more bytes behind those in incoming: 1 some came, 0 none yet, -1 the stream ended or
// failed.
static int receive_incoming(lumo_network_socket &socket, lumo_tls_session *session)
{
    size_t room = sizeof session->incoming - session->incoming_used;
    if (room == 0)
        return fail_call(session, "recv()", SEC_E_BUFFER_TOO_SMALL); // no record is that large
    int32_t count = socket.receive(session->incoming + session->incoming_used, static_cast<int32_t>(room));
    if (count > 0) {
        session->incoming_used += count;
        return 1;
    }
    if (count < 0 && lumo_socket_error_would_block(count))
        return 0;
    return fail_socket_call(session, "recv()", count);
}

// Keeps only the last extra bytes of incoming, which Schannel left for the next call.
static void keep_extra(lumo_tls_session *session, const SecBuffer &buffer)
{
    if (buffer.BufferType != SECBUFFER_EXTRA || buffer.cbBuffer == 0) {
        session->incoming_used = 0;
        return;
    }
    memmove(session->incoming, session->incoming + session->incoming_used - buffer.cbBuffer, buffer.cbBuffer);
    session->incoming_used = buffer.cbBuffer;
}

// One handshake call with what has been received (nothing for the first): 1 a step was made, 0
// more bytes are needed, -1 failed.
static int handshake_step(lumo_tls_session *session, const char *target)
{
    SecBuffer input[2] = {{static_cast<unsigned long>(session->incoming_used), SECBUFFER_TOKEN, session->incoming},
                          {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc input_list = {SECBUFFER_VERSION, 2, input};
    SecBuffer output[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc output_list = {SECBUFFER_VERSION, 1, output};
    unsigned long attributes = 0;
    SECURITY_STATUS status = InitializeSecurityContextA(
        &lumo_schannel_credentials, session->has_context ? &session->context : nullptr, const_cast<char *>(target),
        context_wishes, 0, 0, session->has_context ? &input_list : nullptr, 0, &session->context, &output_list,
        &attributes, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE)
        return 0;
    if (output[0].pvBuffer && output[0].cbBuffer > 0) {
        int fits = output[0].cbBuffer <= sizeof session->outgoing;
        if (fits) {
            memcpy(session->outgoing, output[0].pvBuffer, output[0].cbBuffer);
            session->outgoing_length = output[0].cbBuffer;
            session->outgoing_sent = 0;
        }
        FreeContextBuffer(output[0].pvBuffer);
        if (!fits)
            return fail_call(session, "InitializeSecurityContext()", SEC_E_BUFFER_TOO_SMALL);
    }
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED)
        return fail_call(session, "InitializeSecurityContext()", status);
    session->has_context = 1;
    keep_extra(session, input[1]); // after the last step: the first application records
    if (status == SEC_E_OK) {
        session->handshake_done = 1;
        status = QueryContextAttributesA(&session->context, SECPKG_ATTR_STREAM_SIZES, &session->sizes);
        if (status != SEC_E_OK)
            return fail_call(session, "QueryContextAttributes()", status);
    }
    return 1;
}

// Moves the handshake on as far as the socket allows: 1 done, 0 waits, -1 failed.
static int advance_handshake(lumo_network_socket &socket, lumo_tls_session *session, const char *target)
{
    for (;;) {
        int sent = send_outgoing(socket, session);
        if (sent <= 0)
            return sent;
        if (session->handshake_done)
            return 1;
        int step = session->has_context && session->incoming_used == 0 ? 0 : handshake_step(session, target);
        if (step < 0)
            return -1;
        if (step == 0) {
            int received = receive_incoming(socket, session);
            if (received <= 0)
                return received;
        }
    }
}

// Checks the server's certificate for the peer name after a finished handshake: 1 trusted, 0
// refused (logged with the reason).
static int check_server_certificate(lumo_tls_session *session, const char *name)
{
    PCCERT_CONTEXT certificate = nullptr;
    SECURITY_STATUS status = QueryContextAttributesA(&session->context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &certificate);
    const char *reason = "certificate verify failed";
    int trusted = status == SEC_E_OK && certificate && lumo_schannel_check_peer(certificate, name, &reason);
    if (certificate)
        CertFreeCertificateContext(certificate);
    if (trusted)
        return 1;
    lumo_string_buffer message;
    message.append("Error in lumo_tcp_socket::ssl_retry_connect(), certificate verification failed: ");
    message.append(reason).append(".");
    lumo_log(message.text(), LUMO_LOG_QUESTIONABLE, LUMO_SOURCE_NET);
    snprintf(session->failure, sizeof session->failure, "certificate verify failed");
    return 0;
}

int32_t lumo_tcp_socket::ssl_retry_connect()
{
    if (!ssl) {
        log_net("Error in lumo_tcp_socket::ssl_retry_connect(), NULL ssl context?", LUMO_LOG_SURVIVABLE);
        last_error = LUMO_SOCKET_RESET;
        return -1;
    }
    char name[256];
    lumo_tls_peer_name(*this, name, sizeof name);
    uint8_t literal[4];
    // A host name is sent as the server name; an address never is.
    const char *target = lumo_read_ipv4_literal(name, literal) ? nullptr : name;
    int result = advance_handshake(socket, ssl, target);
    if (result == 0)
        return 0;
    if (result > 0 && check_server_certificate(ssl, name)) {
        state = connected;
        return 1;
    }
    log_net("SSL connect failed in lumo_tcp_socket::ssl_retry_connect().", LUMO_LOG_QUESTIONABLE);
    report_ssl_error(1);
    return fail_ssl();
}

void lumo_tcp_socket::report_ssl_error(int code)
{
    char scratch[1024];
    snprintf(scratch, sizeof scratch, "%s - err code %d.", ssl && ssl->failure[0] ? ssl->failure : "no error recorded",
             code);
    log_net(scratch, LUMO_LOG_TRACE);
    if (ssl)
        ssl->failure[0] = '\0';
}

void lumo_tcp_socket::tls_free()
{
    if (ssl && ssl->has_context)
        DeleteSecurityContext(&ssl->context);
    delete ssl;
    ssl = nullptr;
}

int32_t lumo_tcp_socket::tls_write(const void *data, int32_t length)
{
    // A record partly sent by an earlier call goes first; its bytes were counted then.
    int sent = send_outgoing(socket, ssl);
    if (sent == 0)
        return 0;
    if (sent > 0) {
        lumo_tls_session &session = *ssl;
        DWORD size = static_cast<DWORD>(length) < session.sizes.cbMaximumMessage ? static_cast<DWORD>(length)
                                                                                 : session.sizes.cbMaximumMessage;
        char *header = session.outgoing;
        char *body = header + session.sizes.cbHeader;
        memcpy(body, data, size);
        SecBuffer buffers[4] = {{session.sizes.cbHeader, SECBUFFER_STREAM_HEADER, header},
                                {size, SECBUFFER_DATA, body},
                                {session.sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, body + size},
                                {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc list = {SECBUFFER_VERSION, 4, buffers};
        SECURITY_STATUS status = EncryptMessage(&session.context, 0, &list, 0);
        if (status == SEC_E_OK) {
            session.outgoing_length = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
            session.outgoing_sent = 0;
            if (send_outgoing(socket, ssl) >= 0)
                return static_cast<int32_t>(size);
        } else {
            fail_call(ssl, "EncryptMessage()", status);
        }
    }
    log_net("Unexpected ssl close in lumo_tcp_socket::nonblocking_write().", LUMO_LOG_TRACE);
    last_error = LUMO_SOCKET_RESET;
    close();
    return -1;
}

// Decrypts the first record in incoming: 1 done (its bytes in plain), 0 not whole yet, 2 the
// peer's close alert, -1 failed.
static int decrypt_record(lumo_tls_session *session)
{
    if (session->incoming_used == 0)
        return 0;
    SecBuffer buffers[4] = {{static_cast<unsigned long>(session->incoming_used), SECBUFFER_DATA, session->incoming},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc list = {SECBUFFER_VERSION, 4, buffers};
    // TLS 1.2 record headers are not encrypted: 21 marks an alert.
    int alert = session->incoming_used >= 5 && static_cast<unsigned char>(session->incoming[0]) == 21;
    SECURITY_STATUS status = DecryptMessage(&session->context, &list, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE)
        return 0;
    if (status == SEC_I_CONTEXT_EXPIRED)
        return 2;
    if (status != SEC_E_OK)
        return fail_call(session, "DecryptMessage()", status);
    session->plain_length = session->plain_taken = 0;
    const SecBuffer *extra = nullptr;
    for (const SecBuffer &buffer : buffers) {
        if (buffer.BufferType == SECBUFFER_DATA && buffer.cbBuffer <= sizeof session->plain) {
            memcpy(session->plain, buffer.pvBuffer, buffer.cbBuffer);
            session->plain_length = buffer.cbBuffer;
        }
        if (buffer.BufferType == SECBUFFER_EXTRA)
            extra = &buffer;
    }
    SecBuffer none = {0, SECBUFFER_EMPTY, nullptr};
    keep_extra(session, extra ? *extra : none);
    // Windows reports the peer's close alert as an expired context, wine as an alert record
    // without data (a fatal alert fails the call there).
    return alert && session->plain_length == 0 ? 2 : 1;
}

// An end of the stream without the peer's close alert lands here too: the data may have been cut
// short by someone between the peers.
static int32_t fail_read(lumo_tcp_socket &socket)
{
    lumo_log("Unexpected ssl close in lumo_tcp_socket::nonblocking_read().", LUMO_LOG_TRACE, LUMO_SOURCE_NET);
    socket.read_error = LUMO_SOCKET_RESET;
    socket.report_ssl_error(1);
    socket.close();
    return -1;
}

int32_t lumo_tcp_socket::tls_read(void *buffer, int32_t size)
{
    lumo_tls_session &session = *ssl;
    // The rest of a record that a write could only partly send goes out before the answer to it
    // is awaited.
    if (send_outgoing(socket, ssl) < 0)
        return fail_read(*this);
    for (;;) {
        if (session.plain_taken < session.plain_length) {
            size_t count = session.plain_length - session.plain_taken;
            if (count > static_cast<size_t>(size))
                count = size;
            memcpy(buffer, session.plain + session.plain_taken, count);
            session.plain_taken += count;
            return static_cast<int32_t>(count);
        }
        int decrypted = decrypt_record(ssl);
        if (decrypted == 2)
            return orderly_end();
        if (decrypted == 0) {
            decrypted = receive_incoming(socket, ssl);
            if (decrypted == 0)
                return 0;
        }
        if (decrypted < 0)
            return fail_read(*this);
    }
}
