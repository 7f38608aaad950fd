// Memory while the attachment uploader sends several large files at once to the reference
// server: peak resident set size against the idle figure measured in the same run. The files
// are streamed from disk, so the peak should stay far below the size of even one file.
#include "protocol/attachmentuploadbody.h"
#include "protocol/attachmentuploader.h"
#include "procstats.h"
#include "relayserverharness.h"
#include "platform/task.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstdio>

using namespace velto;

namespace {

using Memory = bench::ProcessFigures;

Memory readMemory()
{
    return bench::readProcess();
}

// Writes `size` bytes of seeded pseudorandom data in 1 MiB chunks and returns false on any open or
// short-write failure; main passes seeds 1, 2, 3…, so each file's content differs.
bool writeRandomFile(const QString& path, qint64 size, quint32 seed)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QRandomGenerator random(seed);
    QByteArray chunk(qsizetype(1024) * 1024, Qt::Uninitialized);
    for (qint64 written = 0; written < size;) {
        // The last chunk may be shorter: for 2.5 MiB the writes are 1 MiB, 1 MiB, then 0.5 MiB,
        // and only the first `n` bytes of the refilled buffer go to disk.
        const qint64 n = qMin<qint64>(chunk.size(), size - written);
        // The buffer is filled as 32-bit words, 1048576 / 4 = 262144 of them per chunk.
        random.fillRange(reinterpret_cast<quint32*>(chunk.data()), chunk.size() / 4);
        if (file.write(chunk.constData(), n) != n)
            return false;
        written += n;
    }
    return true;
}

// Converts KiB to MiB for printing; for example, 65536 KiB gives 64.0.
double mib(qint64 kib)
{
    return double(kib) / 1024.0;
}

// The relay thread's tasks write these results and the main thread reads them; the main thread
// learns of progress only by polling `finished`.
struct Outcome {
    std::atomic_int finished = 0;
    std::atomic_int succeeded = 0;
    QStringList errors; // written on the relay thread before `finished` moves
};

// One upload as a coroutine on the uploader's thread; the attachment is taken by value, so the
// coroutine frame owns its own copy.
QCoro::Task<> uploadOne(AttachmentUploader* uploader, MessageAttachment attachment, Outcome* outcome)
{
    const UploadResult result = co_await uploader->uploadAttachment(attachment, QStringLiteral("bench"));
    if (result.success)
        ++outcome->succeeded;
    else
        outcome->errors.append(result.error.value_or(QString()));
    // Incremented last, so by the time the main loop sees `finished` reach the file count, every
    // error append that came before it is visible.
    ++outcome->finished;
}

// The way the first design sent files, for comparison: each file read whole into memory and
// posted as one body, all at once. Returns how many the server answered with 200.
int uploadFromMemory(const QList<MessageAttachment>& attachments, const RelayServerHarness& server, const QString& key)
{
    QNetworkAccessManager network;
    int pending = int(attachments.size());
    int succeeded = 0;
    for (const MessageAttachment& attachment : attachments) {
        QFile file(attachment.filename);
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        const QByteArray boundary = QByteArrayLiteral("BENCH-BOUNDARY");
        // The body holds the whole file plus the multipart head and tail, so resident memory grows
        // by roughly one file per upload still in flight.
        const QByteArray body = AttachmentUploadBody::head(boundary, attachment.transferName, attachment.mimeType)
                                + file.readAll() + AttachmentUploadBody::tail(boundary, QStringLiteral("bench"));
        QNetworkRequest request(QUrl(server.httpBase().toString() + QStringLiteral("/api/v1/relay/attachments/upload")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("multipart/form-data; boundary=" + boundary));
        request.setRawHeader("X-API-Key", key.toUtf8());
        QNetworkReply* reply = network.post(request, body);
        // The reply is the context object, so the connection goes away with the reply; capturing
        // `pending` and `succeeded` by reference works because the function does not return until
        // `pending` reaches zero.
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply, &pending, &succeeded] {
            succeeded += reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200 ? 1 : 0;
            --pending;
            reply->deleteLater();
        });
    }
    // Spins the event loop in waits of up to 50 ms, because the replies only finish while events
    // are processed.
    while (pending > 0)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return succeeded;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Peak memory while uploading attachments at once"));
    parser.addHelpOption();
    const QCommandLineOption filesOption(QStringLiteral("files"), QStringLiteral("Uploads at once (5)."),
                                         QStringLiteral("N"), QStringLiteral("5"));
    const QCommandLineOption sizeOption(QStringLiteral("size"), QStringLiteral("Bytes per file (104857600)."),
                                        QStringLiteral("BYTES"), QStringLiteral("104857600"));
    const QCommandLineOption inMemoryOption(
        QStringLiteral("in-memory-baseline"),
        QStringLiteral("Afterwards, send the same files read whole into memory, to show what streaming saves."));
    parser.addOptions({filesOption, sizeOption, inMemoryOption});
    parser.process(app);
    const int files = parser.value(filesOption).toInt();
    const qint64 size = parser.value(sizeOption).toLongLong();
    // `toInt` and `toLongLong` give 0 for text that is not a number, so `--files abc` also shows
    // the help; `showHelp` exits the process with code 1.
    if (files <= 0 || size <= 0)
        parser.showHelp(1);

    // The directory and the generated files are removed when `dir` goes out of scope at the end of
    // main.
    QTemporaryDir dir;
    std::printf("writing %d files of %lld bytes under %s\n", files, size, qPrintable(dir.path()));
    QList<MessageAttachment> attachments;
    for (int i = 0; i < files; ++i) {
        MessageAttachment attachment;
        attachment.filename = dir.filePath(QStringLiteral("movie-%1.mov").arg(i));
        attachment.transferName = QStringLiteral("movie-%1.mov").arg(i);
        attachment.mimeType = QStringLiteral("video/quicktime");
        attachment.totalBytes = quint64(size);
        if (!writeRandomFile(attachment.filename, size, quint32(i + 1))) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(attachment.filename));
            return 1;
        }
        attachments.append(attachment);
    }

    RelayServerHarness server;
    const QString key = QStringLiteral("bench-key");
    if (!server.start({QStringLiteral("--api-key"), key, QStringLiteral("--max-events"), QStringLiteral("1000")})) {
        std::fprintf(stderr, "server: %s\n", qPrintable(server.errorString()));
        return 1;
    }

    // The uploader where the relay keeps it: on a thread of its own.
    QThread relayThread;
    relayThread.setObjectName(QStringLiteral("relay"));
    // The uploader is created without a parent because an object with a parent cannot be moved to
    // another thread; it is initialised here, before the move, while the main thread still owns
    // it.
    auto* uploader = new AttachmentUploader;
    uploader->initialize(server.wsUrl().toString(), key);
    uploader->moveToThread(&relayThread);
    relayThread.start();

    // Lets the new thread settle before the idle figure is taken, so the idle RSS includes the
    // started relay thread.
    QThread::msleep(200);
    const Memory idle = readMemory();
    const bool peakReset = bench::resetPeak();
    qint64 sampledPeakKiB = idle.rssKiB;
    QTimer sampler;
    sampler.setInterval(5);
    // The sampler lives on the main thread and fires only while the wait loop below processes
    // events, so a spike shorter than the gaps between samples can be missed.
    QObject::connect(&sampler, &QTimer::timeout, &app, [&sampledPeakKiB] {
        sampledPeakKiB = qMax(sampledPeakKiB, readMemory().rssKiB);
    });
    sampler.start();

    // Only server events after this sequence number belong to this run's uploads.
    const qint64 since = server.lastSeq();
    Outcome outcome;
    QElapsedTimer clock;
    clock.start();
    // Because the uploader lives on the relay thread, the functor is queued there, and every task
    // starts on that thread; `attachments` is captured by copy.
    QMetaObject::invokeMethod(uploader, [uploader, attachments, &outcome] {
        for (const MessageAttachment& attachment : attachments)
            startTask(uploadOne(uploader, attachment, &outcome), "bench upload");
    });
    while (outcome.finished.load() < files)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const qint64 elapsedMs = clock.elapsed();
    sampler.stop();
    const Memory after = readMemory();
    // The larger of the sampled peak and the kernel's high-water mark; the kernel figure counts
    // only when the reset succeeded, since otherwise it reaches back to before the idle
    // measurement.
    const qint64 peakKiB = qMax(sampledPeakKiB, peakReset ? after.peakKiB : 0);

    // Deletes the uploader on its own thread and blocks until that is done, so the thread is not
    // quit while the uploader still exists.
    QMetaObject::invokeMethod(uploader, [uploader] { delete uploader; }, Qt::BlockingQueuedConnection);
    relayThread.quit();
    relayThread.wait();

    // What the server received, to be sure every byte went over.
    qint64 storedBytes = 0;
    int stored = 0;
    // Counts the server's `UPLOAD` events and adds up their sizes, to check the byte totals
    // against `size * files`.
    for (const QJsonObject& event : server.events(since)) {
        if (event.value(QStringLiteral("type")).toString() == QLatin1String("UPLOAD")) {
            ++stored;
            storedBytes += event.value(QStringLiteral("size")).toInteger();
        }
    }

    std::printf("uploads: %d at once, %d succeeded, server stored %d files, %lld bytes (expected %lld)\n", files,
                outcome.succeeded.load(), stored, storedBytes, size * files);
    for (const QString& error : outcome.errors)
        std::printf("  failed: %s\n", qPrintable(error));
    std::printf("time: %.2f s, %.1f MiB/s in total\n", double(elapsedMs) / 1000.0,
                double(size * files) / 1048576.0 / (double(elapsedMs) / 1000.0));
    std::printf("idle RSS: %.1f MiB\n", mib(idle.rssKiB));
    std::printf("peak RSS while uploading: %.1f MiB (%s)\n", mib(peakKiB),
                peakReset ? "kernel high-water mark and 5 ms samples" : "5 ms samples only");
    std::printf("peak above idle: %.1f MiB (target: under 64 MiB; one file alone is %.1f MiB)\n",
                mib(peakKiB - idle.rssKiB), double(size) / 1048576.0);

    // The baseline runs after the streaming test and resets the peak first, so its high-water mark
    // reflects only the in-memory sends.
    if (parser.isSet(inMemoryOption)) {
        const Memory before = readMemory();
        bench::resetPeak();
        const int sent = uploadFromMemory(attachments, server, key);
        const Memory whole = readMemory();
        std::printf("baseline, files read whole into memory: %d/%d succeeded, peak %.1f MiB, %.1f MiB above idle\n",
                    sent, files, mib(whole.peakKiB), mib(whole.peakKiB - before.rssKiB));
    }
    server.stop();
    // Exits with 0 only when every upload reported success and the server stored that many files
    // with exactly the expected total bytes.
    return outcome.succeeded.load() == files && stored == files && storedBytes == size * files ? 0 : 1;
}
