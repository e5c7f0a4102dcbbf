/*
 * Writes an executable shell script into the given folder, then lets a test set per-subcommand
 * replies through files beside it and read back the calls the script logged. A reply takes effect
 * for calls made after answer writes it, and clearCalls deletes the log so the next calls start an
 * empty record.
 */
#pragma once

#include <QDir>
#include <QFile>
#include <QList>
#include <QStringList>

// A launchctl stand-in: a shell script that records the arguments of every call (one line a call,
// tab-separated) and answers each subcommand from files the test writes: its standard output,
// standard error and exit status (0 and silence when nothing was scripted).
class FakeLaunchctl {
public:
    explicit FakeLaunchctl(const QString& folder) : m_folder(folder) {
        QDir().mkpath(m_folder + QStringLiteral("/answers"));
        QFile script(path());
        script.open(QIODevice::WriteOnly | QIODevice::Truncate);
        // The first argument names the answer files; output and error are printed before the
        // scripted status is used as the exit code.
        script.write("#!/bin/sh\n"
                     "dir=$(dirname \"$0\")\n"
                     "(IFS=\"$(printf '\\t')\"; printf '%s\\n' \"$*\") >> \"$dir/calls.log\"\n"
                     "a=\"$dir/answers/$1\"\n"
                     "[ -f \"$a.out\" ] && cat \"$a.out\"\n"
                     "[ -f \"$a.err\" ] && cat \"$a.err\" >&2\n"
                     "[ -f \"$a.status\" ] && exit \"$(cat \"$a.status\")\"\n"
                     "exit 0\n");
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    QString path() const { return m_folder + QStringLiteral("/launchctl"); }

    void answer(const QString& subcommand, int status, const QByteArray& out = {},
                const QByteArray& err = {}) {
        const QString base = m_folder + QStringLiteral("/answers/") + subcommand;
        // All three files are rewritten each time, so leaving out or err empty clears text
        // scripted earlier.
        write(base + QStringLiteral(".status"), QByteArray::number(status));
        write(base + QStringLiteral(".out"), out);
        write(base + QStringLiteral(".err"), err);
    }

    QList<QStringList> calls() const {
        QFile log(m_folder + QStringLiteral("/calls.log"));
        QList<QStringList> calls;
        // With no log yet, because nothing was called or it was just cleared, the result is empty.
        if (!log.open(QIODevice::ReadOnly))
            return calls;
        // The trailing newline leaves an empty last piece, which is skipped; each line splits back
        // at tabs, e.g. "list\tfoo" gives ["list", "foo"].
        for (const QByteArray& line : log.readAll().split('\n')) {
            if (!line.isEmpty())
                calls.append(QString::fromUtf8(line).split(u'\t'));
        }
        return calls;
    }
    void clearCalls() const { QFile::remove(m_folder + QStringLiteral("/calls.log")); }

private:
    // Open and write failures are ignored.
    static void write(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(bytes);
    }
    QString m_folder;
};
