#pragma once

#include "message.h"
#include "tolkaerror.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace velto {

class MessageStore;
class MessageWatcherFiles;
class RowCompleteness;
struct RowGaps;

// How a watch reads. The defaults are the relay's values.
struct MessageWatcherConfiguration {
    // A change is read at once; under a burst, reads start at least this far apart, and the
    // changes seen while a read runs are taken by one read after it.
    std::chrono::milliseconds minReadInterval{20};
    // After a read that found no new row (a change seen while its write was still under way),
    // the next change is read this soon: the row it was waiting for is about to be committed.
    std::chrono::milliseconds minReadIntervalAfterEmpty{2};
    // A read that a change led to and that found no new row looks once more this much later,
    // even with no further change: a commit writes the "-wal" file (a file event) before the
    // index that makes it visible, which lives in shared memory and raises no event, so a read
    // at once can come too early and nothing else would wake the watcher.
    std::chrono::milliseconds lookAgainAfterEmpty{20};
    // The most rows one read delivers (0 or less: no limit). A full read is followed by the next
    // one at once, until a read comes back short.
    int batchLimit = 100;
    // Tapback rows are delivered as messages.
    bool includeReactions = true;
    // With no file event for this long, one MAX(ROWID) query looks for rows whose events were
    // missed and schedules a read when there are any. Zero turns the check off.
    std::chrono::milliseconds safetyCheckInterval{5000};
    // A row that is not yet whole (no chat link, announced attachments not linked) waits this long
    // for the rest of its write, and later rows wait behind it; then it goes as it is.
    std::chrono::milliseconds incompleteRowHold{250};
    // An incoming attachment whose file has not arrived holds its row this long.
    std::chrono::milliseconds attachmentFileHold{60000};
    // While a row waits for a file, it is checked again at least this often: a file landing in
    // the attachment folder changes nothing the watcher follows.
    std::chrono::milliseconds attachmentRecheckInterval{1000};
    // Only rows dated within this span of now are held: an older row met in a catch-up has long
    // been written whole, or never will be.
    std::chrono::milliseconds holdOnlyRecentRows{std::chrono::minutes(10)};
};

// Follows new rows of the Messages database: kernel file events on the database, its "-wal" and
// "-shm" companions and their folder, each followed by one read of the rows after the cursor
// (at once, then at most one per minReadInterval under a burst). Rows arrive in row-id order
// through messagesArrived, each only once it is whole or its hold has run out; rows after a
// held one wait behind it, and the cursor stays before it.
//
// Lives on one thread with an event loop (the relay thread in the app); call every method there.
// It never blocks that thread: store queries run on the thread pool and are awaited.
class MessageWatcher : public QObject {
    Q_OBJECT

public:
    explicit MessageWatcher(std::shared_ptr<MessageStore> store, MessageWatcherConfiguration configuration = {},
                            QObject* parent = nullptr);
    ~MessageWatcher() override;

    // Starts watching and delivering rows after `sinceRowID`, only those of `chatID` when given.
    // Without a row id (or 0, or a negative one) the first read takes the current MAX(ROWID) as
    // its start, so only rows written from then on arrive. A running watch is stopped first.
    // Signals are never emitted from inside start(): the first read is queued.
    void start(std::optional<qint64> sinceRowID = std::nullopt, std::optional<qint64> chatID = std::nullopt);
    // Stops watching. No signal is emitted after this returns, not even for a read in flight;
    // start() may be called again.
    void stop();

    bool isRunning() const { return m_state != nullptr; }
    // The highest row id delivered by the running watch (its start point before any); 0 when stopped.
    qint64 cursor() const;
    // The store rows are read from; another one after storeReopened().
    std::shared_ptr<MessageStore> store() const { return m_store; }
    const MessageWatcherConfiguration& configuration() const { return m_configuration; }
    // The folder and files under watch; empty when stopped.
    QStringList watchedPaths() const;

    // The row waiting to be whole, 0 when none (diagnostics and tests).
    qint64 heldRowID() const;

    // The owner still has many delivered rows to hand on: while paused, reads wait (a full read
    // is not followed by the next, changes are noted), so rows are not read far ahead of it;
    // resuming takes up what was put off. Stopping clears it.
    void setPaused(bool paused);
    bool isPaused() const { return m_paused; }

    // Called at the start of each read and check that awaits the thread pool; what it returns is
    // held until that work ends, even after stop(). Lets an owner that is stopping wait for
    // pooled work instead of leaving it (and its connection) behind.
    std::function<std::shared_ptr<void>()> holdWhileBusy;

    // Test hook: drop file events as if the kernel had lost them.
    void setFileEventsIgnored(bool ignored) { m_fileEventsIgnored = ignored; }

Q_SIGNALS:
    // The rows one read found, in row-id order; never empty, at most batchLimit rows.
    void messagesArrived(const QList<velto::Message>& messages);
    // A read has finished, also when it found nothing (diagnostics and tests).
    void pollFinished(int delivered);
    // A read failed; the watch has stopped. The owner decides when to start again.
    void failed(const velto::TolkaError& error);
    // A file or the folder could not be watched: changes may be missed, and rows then wait for the
    // safety check.
    void becameUnreliable(const QString& reason);
    // The database file was replaced on disk and the watcher now reads through a newly opened
    // store (store()); the old store reads the replaced file.
    void storeReopened();

private:
    struct WatchState;

    void onFilesChanged();
    void schedulePoll();
    void onReadDue();
    void startPoll();
    // How many of `rows` may go now; sets the hold timer for the first that may not.
    qsizetype releasable(const QList<Message>& rows, const QHash<qint64, RowGaps>& gaps);
    QCoro::Task<> poll(std::shared_ptr<WatchState> state);
    void onSafetyCheckDue();
    QCoro::Task<> safetyCheck(std::shared_ptr<WatchState> state);
    void restartSafetyCheck();
    void failWatch(const TolkaError& error);

    std::shared_ptr<MessageStore> m_store;
    const MessageWatcherConfiguration m_configuration;
    std::shared_ptr<WatchState> m_state; // the running watch; reads in flight hold their own
    QPointer<MessageWatcherFiles> m_files;
    std::shared_ptr<RowCompleteness> m_completeness;
    QTimer m_readTimer; // the next read under a burst
    QTimer m_holdTimer; // the next look at a held row
    QTimer m_safetyCheck;
    bool m_fileEventsIgnored = false;
    bool m_paused = false;
};

} // namespace velto
