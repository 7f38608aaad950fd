// The archive decoder's real entries, as the message store and the chat database reader call
// them on bodies straight from the database: the attributed string, one attribute's string
// value, and the Base64 form the reader uses. Any bytes must be safe, and the entries must agree.
#include "AttributedStringDecoderLib/attributedstringdecoder.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto string = velto::decodeAttributedString(bytes);
    const auto output = velto::decodeAttributedBody(bytes);

    // One archive, one verdict: both entries unarchive the same bytes.
    if (!bytes.isEmpty() && string.ok() != output.ok())
        __builtin_trap();
    if (string && output && output->plainText != string->text)
        __builtin_trap();

    for (const QString& key : {QStringLiteral("IMAudioTranscription"), QStringLiteral("__kIMMessagePartAttributeName")}) {
        const auto value = velto::stringAttribute(bytes, key);
        if (value && !string)
            __builtin_trap();
    }
    if (string) {
        qsizetype covered = 0;
        for (const velto::AttributeRun& run : string->runs)
            covered += run.length;
        if (!string->runs.isEmpty() && covered != string->text.size())
            __builtin_trap();
        (void)string->attributesAt(string->text.size() - 1);
    }
    return 0;
}
