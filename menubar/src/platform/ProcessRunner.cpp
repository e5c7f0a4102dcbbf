#include "platform/ProcessRunner.h"

#include <QCoroFuture>
#include <QCoroSignal>
#include <QFileInfo>
#include <QFuture>
#include <QPointer>
#include <QProcess>
#include <QPromise>
#include <QStringDecoder>
#include <QTimer>
#include <limits>
#include <thread>

namespace {

int running = 0;

struct RunCount {
    RunCount() { ++running; }
    ~RunCount() { --running; }
    RunCount(const RunCount&) = delete;
    RunCount& operator=(const RunCount&) = delete;
};

// Ends when the program has exited or could not be started, whichever comes first.
class RunWatch : public QObject {
    Q_OBJECT
public:
    explicit RunWatch(QProcess* process) {
        connect(process, &QProcess::finished, this, &RunWatch::end);
        connect(process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart) {
                failedToStart = true;
                end();
            }
        });
    }
    bool ended = false;
    bool failedToStart = false;

signals:
    void done();

private:
    void end() {
        if (ended)
            return;
        ended = true;
        emit done();
    }
};

// What a stream gave, kept in the pieces it came in: growing one buffer would copy it again
// and again on the event loop's thread.
struct Chunks {
    QList<QByteArray> pieces;
    qsizetype size = 0;
    void append(QByteArray bytes) {
        if (bytes.isEmpty())
            return;
        size += bytes.size();
        pieces.append(std::move(bytes));
    }
};

// Decodes one stream piece by piece, so that a character split between two pieces still counts.
class StreamDecoder : public QStringDecoder {
public:
    StreamDecoder() : QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom) {}
    // Appends the stream's text at out; gives back the new end, or out itself when the stream is
    // not valid UTF-8 (a sequence cut off at the end included).
    QChar* decodeInto(QChar* out, const Chunks& stream) {
        QChar* end = out;
        for (const QByteArray& piece : stream.pieces)
            end = appendToBuffer(end, piece);
        return hasError() || state.remainingChars != 0 ? out : end;
    }
};

// Standard output, then standard error; empty texts dropped, the rest joined by one line feed.
QString joinOutput(const Chunks& out, const Chunks& err) {
    QString text(out.size + 1 + err.size, Qt::Uninitialized);
    QChar* const begin = text.data();
    QChar* end = StreamDecoder().decodeInto(begin, out);
    QChar* const errorStart = end == begin ? end : end + 1;
    QChar* const errorEnd = StreamDecoder().decodeInto(errorStart, err);
    if (errorEnd != errorStart) {
        if (errorStart != begin)
            *end = u'\n';
        end = errorEnd;
    }
    text.truncate(end - begin);
    return text;
}

// Decoding and joining tens of megabytes takes long enough to stall the event loop, so large
// outputs are handled on a thread of their own.
constexpr qsizetype inlineJoinLimit = 256 * 1024;

QCoro::Task<QString> joinOutputOffThread(Chunks out, Chunks err) {
    if (out.size + err.size <= inlineJoinLimit)
        co_return joinOutput(out, err);
    QPromise<QString> promise;
    QFuture<QString> future = promise.future();
    std::thread([promise = std::move(promise), out = std::move(out), err = std::move(err)]() mutable {
        promise.start();
        promise.addResult(joinOutput(out, err));
        promise.finish();
    }).detach();
    co_return co_await future;
}

QString launchFailureReason(const QString& errorString) {
    // QProcess prefixes the failed call ("execvp: No such file or directory").
    const qsizetype colon = errorString.indexOf(QLatin1String(": "));
    return colon >= 0 && !errorString.left(colon).contains(u' ') ? errorString.mid(colon + 2) : errorString;
}

} // namespace

QCoro::Task<ProcessResult> SystemProcessRunner::run(QString program, QStringList arguments,
                                                    double timeoutSeconds) {
    const RunCount counted;
    QProcess process;
    // The path names a file, as a file address would: relative to the working folder, never
    // looked up in PATH.
    process.setProgram(program.isEmpty() ? program : QFileInfo(program).absoluteFilePath());
    process.setArguments(arguments);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.setProcessChannelMode(QProcess::SeparateChannels);

    Chunks out;
    Chunks err;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                     [&] { out.append(process.readAllStandardOutput()); });
    QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                     [&] { err.append(process.readAllStandardError()); });

    RunWatch watch(&process);
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &process, [&] {
        if (process.state() != QProcess::NotRunning)
            process.terminate();
    });

    process.start();
    timeout.start(std::chrono::milliseconds(
        qBound<qint64>(0, qRound64(timeoutSeconds * 1000.0), qint64(std::numeric_limits<int>::max()))));
    if (!watch.ended)
        co_await qCoro(&watch, &RunWatch::done);

    if (watch.failedToStart) {
        const QString message = QStringLiteral("Error launching ") + program + QStringLiteral(": ") +
                                launchFailureReason(process.errorString());
        co_return ProcessResult{message, -1};
    }
    timeout.stop();
    out.append(process.readAllStandardOutput());
    err.append(process.readAllStandardError());
    // The program's exit status, or 128 plus the signal number for a program ended by a signal
    // (so that a run stopped by the time-out reports 143, never 0).
    const std::int32_t status =
        process.exitStatus() == QProcess::CrashExit ? 128 + process.exitCode() : process.exitCode();
    // (GCC miscompiles a co_await inside a braced initialiser, hence the named local.)
    QString output = co_await joinOutputOffThread(std::move(out), std::move(err));
    co_return ProcessResult{std::move(output), status};
}

int SystemProcessRunner::runsInProgress() {
    return running;
}

#include "ProcessRunner.moc"
