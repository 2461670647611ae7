/*
 * Drives one GSSAPI initiator context leg by leg. The constructor imports the service name, and
 * step feeds the proxy's last token into the same context, so calls must follow the order of the
 * exchange. Failure and completion are both final: once either flag is set, step returns nullopt
 * without calling GSSAPI.
 */
#include "net/auth/NegotiateContext.h"

#include <gssapi/gssapi.h>

namespace {

// SPNEGO, 1.3.6.1.5.5.2, as browsers and curl ask for it.
gss_OID_desc SpnegoOid = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

} // namespace

struct NegotiateContext::Handles {
    gss_name_t name = GSS_C_NO_NAME;
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
};

NegotiateContext::NegotiateContext(const QString& proxyHost)
    : m_handles(std::make_unique<Handles>())
{
    QByteArray service = "HTTP@" + proxyHost.toUtf8();
    gss_buffer_desc buffer{size_t(service.size()), service.data()};
    OM_uint32 minor = 0;
    if (gss_import_name(&minor, &buffer, GSS_C_NT_HOSTBASED_SERVICE, &m_handles->name) !=
        GSS_S_COMPLETE) {
        m_handles->name = GSS_C_NO_NAME;
        m_failed = true;
    }
}

NegotiateContext::~NegotiateContext()
{
    OM_uint32 minor = 0;
    if (m_handles->context != GSS_C_NO_CONTEXT)
        gss_delete_sec_context(&minor, &m_handles->context, GSS_C_NO_BUFFER);
    if (m_handles->name != GSS_C_NO_NAME)
        gss_release_name(&minor, &m_handles->name);
}

std::optional<QByteArray> NegotiateContext::step(const QByteArray& input)
{
    if (m_failed || m_complete)
        return std::nullopt;
    // The buffer descriptor wants a mutable pointer, which this local copy provides for the length
    // of the call.
    QByteArray in = input;
    gss_buffer_desc inBuffer{size_t(in.size()), in.data()};
    gss_buffer_desc outBuffer{0, nullptr};
    OM_uint32 minor = 0;
    const OM_uint32 major = gss_init_sec_context(
        &minor, GSS_C_NO_CREDENTIAL, &m_handles->context, m_handles->name, &SpnegoOid,
        0 /* no mutual authentication, no delegation */, GSS_C_INDEFINITE,
        GSS_C_NO_CHANNEL_BINDINGS, input.isEmpty() ? GSS_C_NO_BUFFER : &inBuffer, nullptr,
        &outBuffer, nullptr, nullptr);
    QByteArray token;
    if (outBuffer.length > 0)
        token = QByteArray(static_cast<const char*>(outBuffer.value), qsizetype(outBuffer.length));
    // GSSAPI allocated the output, so it is released once copied, and before the error check so
    // that the failure path frees it too.
    gss_release_buffer(&minor, &outBuffer);
    if (GSS_ERROR(major)) {
        m_failed = true;
        return std::nullopt;
    }
    // The last leg may still produce a token, so completion is recorded separately from whether
    // there is something to send.
    m_complete = !(major & GSS_S_CONTINUE_NEEDED);
    if (token.isEmpty())
        return std::nullopt;
    return token;
}
