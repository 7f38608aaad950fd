// Server messages are outside input: the envelope, every session record and the runtime's
// dispatch must take any bytes without crashing, and the work a message starts (a send's
// script process, a sync's database reads) must end instead of piling up.
#include "protocol/envelope.h"
#include "fuzzsupport.h"
#include "relay/relayruntime.h"
#include "protocol/sessionmessages.h"

#include <cstddef>
#include <cstdint>

namespace {

velto::RelayRuntime* runtime = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    velto::fuzz::application();
    // Never deleted, like the application: see fuzzsupport.h.
    runtime = new velto::RelayRuntime;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int descriptorsBefore = velto::fuzz::openDescriptors();
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto type = velto::Envelope::decodeType(bytes);
    if (!type)
        return 0;
    if (const auto object = velto::Envelope::decodeObject(bytes)) {
        (void)velto::ServerAuthResult::decode(*object);
        (void)velto::ServerRequest::decode(*object);
        (void)velto::ServerValidationFailed::decode(*object);
        (void)velto::ServerBatchAck::decode(*object);
        (void)velto::ServerSyncStart::decode(*object);
    }
    runtime->handleServerMessage(*type, bytes);
    velto::fuzz::drainEvents(descriptorsBefore);
    return 0;
}
