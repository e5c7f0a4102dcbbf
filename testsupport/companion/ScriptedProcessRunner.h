#pragma once

#include "platform/ProcessRunner.h"

#include <QHash>
#include <QList>
#include <QQueue>
#include <QStringList>
#include <functional>

// An in-process stand-in for the process runner: records every call and answers from a script,
// keyed by the first argument (the launchctl subcommand) or, for other programs, by the program.
class ScriptedProcessRunner final : public ProcessRunner {
public:
    struct Call {
        QString program;
        QStringList arguments;
        double timeout = 0;
    };

    // Answers, in order, for calls whose key matches; when the queue is empty the default answers.
    void queue(const QString& key, ProcessResult result) { m_queues[key].enqueue(std::move(result)); }
    void setDefault(const QString& key, ProcessResult result) { m_defaults[key] = std::move(result); }
    // Full control: decides each answer; return nothing to fall back to the queues.
    std::function<std::optional<ProcessResult>(const Call&)> responder;
    // Runs at every call, before answering (to change files or state between commands).
    std::function<void(const Call&)> onCall;

    QCoro::Task<ProcessResult> run(QString program, QStringList arguments, double timeoutSeconds) override {
        Call call{program, arguments, timeoutSeconds};
        m_calls.append(call);
        if (onCall)
            onCall(call);
        if (responder) {
            if (auto answer = responder(call))
                co_return *answer;
        }
        const QString key = keyOf(call);
        if (auto it = m_queues.find(key); it != m_queues.end() && !it->isEmpty())
            co_return it->dequeue();
        co_return m_defaults.value(key, ProcessResult{QString(), 0});
    }

    const QList<Call>& calls() const { return m_calls; }
    QList<QStringList> argumentLists() const {
        QList<QStringList> lists;
        for (const Call& call : m_calls)
            lists.append(call.arguments);
        return lists;
    }
    int count(const QString& key) const {
        int n = 0;
        for (const Call& call : m_calls)
            n += keyOf(call) == key;
        return n;
    }
    void clearCalls() { m_calls.clear(); }

    static QString keyOf(const Call& call) {
        return call.program.endsWith(QLatin1String("launchctl")) && !call.arguments.isEmpty()
                   ? call.arguments.first()
                   : call.program;
    }

private:
    QList<Call> m_calls;
    QHash<QString, QQueue<ProcessResult>> m_queues;
    QHash<QString, ProcessResult> m_defaults;
};
