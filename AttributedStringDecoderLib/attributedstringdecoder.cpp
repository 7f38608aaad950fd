/*
 * Turns an archived attributed-string body into its text and attribute runs. Base64 input is
 * checked strictly and decoded first. unarchive then uses the legacy typedstream decoder when the
 * first byte is 4 and the keyed-archive decoder otherwise, and either must yield a root that holds
 * an attributed string. decodeAttributedBody wraps that string as DecoderOutput,
 * decodeAttributedString returns it whole from raw bytes, and stringAttribute searches its runs
 * for one string value.
 */
#include "attributedstringdecoder.h"

#include "keyedunarchiver.h"
#include "typedstreamunarchiver.h"

namespace velto {

namespace {

constexpr char legacyArchiveVersion = 4;

Result<AttributedString, DecoderError> unarchive(const QByteArray& bytes)
{
    ArchiveRoot root;
    // Checking isEmpty first keeps front() off an empty array. Empty bytes go to the keyed
    // decoder, which rejects them.
    if (!bytes.isEmpty() && bytes.front() == legacyArchiveVersion) {
        auto legacy = TypedStreamUnarchiver::unarchive(bytes);
        if (!legacy)
            return fail(DecoderError::decodingFailed(QStringLiteral("NSUnarchiver returned nil")));
        root = std::move(*legacy);
    } else {
        auto keyed = KeyedUnarchiver::unarchive(bytes);
        if (!keyed)
            return fail(keyed.error());
        root = std::move(keyed.value());
    }
    // A root of another allowed class, such as a dictionary, decodes without error but is not
    // accepted here.
    if (!root.attributedString)
        return fail(DecoderError::notAttributedString());
    return std::move(*root.attributedString);
}

} // namespace

Result<DecoderOutput, DecoderError> decodeAttributedBody(const QString& base64Input)
{
    if (base64Input.isEmpty())
        return fail(DecoderError::emptyInput());
    // Strictly the standard alphabet with padding: no white space, no URL-safe characters.
    const QByteArray latin1 = base64Input.toLatin1();
    // toLatin1 replaces characters outside Latin-1 with '?', so for such input the round trip no
    // longer matches and the input is rejected. A 5-character input also fails, because 5 % 4 is
    // 1.
    if (latin1.size() % 4 != 0 || QString::fromLatin1(latin1) != base64Input)
        return fail(DecoderError::invalidBase64());
    auto decoded = QByteArray::fromBase64Encoding(latin1, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return fail(DecoderError::invalidBase64());

    const auto string = unarchive(*decoded);
    if (!string)
        return fail(string.error());
    DecoderOutput output;
    output.success = true;
    output.plainText = string->text;
    // The first metadata field is true only when the text is non-empty and the attributes at
    // position 0 are not empty. The second field is left unset.
    output.metadata = DecoderOutput::Metadata{!string->text.isEmpty() && !string->attributesAt(0).isEmpty(), std::nullopt};
    return output;
}

Result<DecoderOutput, DecoderError> decodeAttributedBody(const QByteArray& data)
{
    // Round-tripping through Base64 applies the same checks and errors as the string form. Empty
    // bytes still give emptyInput.
    return decodeAttributedBody(QString::fromLatin1(data.toBase64()));
}

Result<AttributedString, DecoderError> decodeAttributedString(const QByteArray& body)
{
    if (body.isEmpty())
        return fail(DecoderError::emptyInput());
    return unarchive(body);
}

std::optional<QString> stringAttribute(const QByteArray& body, const QString& key)
{
    const auto string = decodeAttributedString(body);
    if (!string)
        return std::nullopt;
    // Runs are searched in text order and the first QString match wins. A run whose value under
    // the key has another type is passed over, and the search continues.
    for (const AttributeRun& run : string->runs) {
        const auto found = run.attributes.constFind(key);
        if (found != run.attributes.cend() && found->typeId() == QMetaType::QString)
            return found->toString();
    }
    return std::nullopt;
}

} // namespace velto
