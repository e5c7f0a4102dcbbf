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

QString decodeUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder(bytes);
    return decoder.hasError() ? QString() : text;
}

// Standard output, then standard error; empty texts dropped, the rest joined by one line feed.
QString joinOutput(const QByteArray& out, const QByteArray& err) {
    QString outText = decodeUtf8(out);
    QString errText = decodeUtf8(err);
    if (outText.isEmpty())
        return errText;
    if (errText.isEmpty())
        return outText;
    outText.reserve(outText.size() + 1 + errText.size());
    outText += u'\n';
    outText += errText;
    return outText;
}

// Decoding and joining tens of megabytes takes long enough to stall the event loop, so large
// outputs are handled on a thread of their own.
constexpr qsizetype inlineJoinLimit = 256 * 1024;

QCoro::Task<QString> joinOutputOffThread(QByteArray out, QByteArray err) {
    if (out.size() + err.size() <= inlineJoinLimit)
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
    QProcess process;
    // The path names a file, as a file address would: relative to the working folder, never
    // looked up in PATH.
    process.setProgram(program.isEmpty() ? program : QFileInfo(program).absoluteFilePath());
    process.setArguments(arguments);
    process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.setProcessChannelMode(QProcess::SeparateChannels);

    QByteArray out;
    QByteArray err;
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                     [&] { out += process.readAllStandardOutput(); });
    QObject::connect(&process, &QProcess::readyReadStandardError, &process,
                     [&] { err += process.readAllStandardError(); });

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
    out += process.readAllStandardOutput();
    err += process.readAllStandardError();
    // The program's exit status, or 128 plus the signal number for a program ended by a signal
    // (so that a run stopped by the time-out reports 143, never 0).
    const std::int32_t status =
        process.exitStatus() == QProcess::CrashExit ? 128 + process.exitCode() : process.exitCode();
    // (GCC miscompiles a co_await inside a braced initialiser, hence the named local.)
    QString output = co_await joinOutputOffThread(std::move(out), std::move(err));
    co_return ProcessResult{std::move(output), status};
}

#include "ProcessRunner.moc"
