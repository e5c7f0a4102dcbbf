#pragma once

#include <QString>

// What the diagnostics report hides or neutralises before the user sees or shares it. Pure
// functions of text: they never fail and leave everything they do not recognise unchanged.
namespace SecretRedaction {

inline constexpr auto redacted = "<redacted>";

// A variable or option name that usually holds a secret: it contains TOKEN, SECRET, PASS (PASSWORD,
// PASSWD), PWD, PRIVATE, KEY, CREDENTIAL, AUTH, COOKIE, DSN or JWT in any case, or has PAT as one
// of its words (GITHUB_PAT, githubPat; not PATH).
bool isSecretName(const QString& name);

// A value as the report shows it: the password of every URL in it ("scheme://user:password@host")
// and the value of every "--name=value" option named like a secret, up to the next white space,
// replaced by <redacted>.
QString redactValue(const QString& value);

// One program argument: "--name=value" named like a secret hides the whole rest of the argument,
// spaces included; anything else as redactValue.
QString redactArgument(const QString& argument);

// launchctl print's text, read by its structure: in its environment blocks the values of secret
// variables are replaced by <redacted> together with the lines a multi-line value continues on,
// and the other values as redactValue gives them; its arguments as redactArgument gives them; any
// other line as redactValue gives it. A value's own lines (pretty-printed JSON with a lone "}")
// never end a block early: a block ends only at a closing brace at its own indentation that is
// followed by what launchctl prints after a block.
QString redactPrintedService(const QString& output);

// Text that is safe to print on a terminal: escape sequences and other control characters but tab,
// line feed and the carriage return of a CR LF line end are shown as visible symbols instead.
QString withoutControls(const QString& text);

} // namespace SecretRedaction
