#pragma once

#include "platform/fileerror.h"

#include <QString>

namespace velto::relayserver {

// Why the server cannot start or keep a file: the kind of failure and its particulars. The text
// is what the operator reads on standard error and in the log.
class ServerError {
public:
    enum class Code {
        usage,         // --help: the usage text itself
        missingValue,  // subject: the option
        badValue,      // subject: the option, detail: the value
        unknownOption, // subject: the option
        eventsFile,    // subject: the path, detail: the file system's text
        storageFolder, // detail: the file system's text (a temporary folder)
        storeUpload,   // detail: the file system's text
        readFile,      // subject: the path, detail: the file system's text
        dataFolder,    // subject: the folder
        controlToken,  // subject: the path, detail: the file system's text
        listen,        // subject: "host:port"
        file,          // detail: the file layer's whole text
    };

    ServerError(Code code, QString subject = {}, QString detail = {})
        : m_code(code), m_subject(std::move(subject)), m_detail(std::move(detail))
    {
    }
    // A failure of the shared file layer, whose text is already complete.
    static ServerError file(const FileError& error) { return {Code::file, {}, error.description()}; }

    Code code() const { return m_code; }
    QString description() const;

    bool operator==(const ServerError&) const = default;

private:
    Code m_code;
    QString m_subject;
    QString m_detail;
};

} // namespace velto::relayserver
