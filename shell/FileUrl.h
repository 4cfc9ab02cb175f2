// File URLs that carry path bytes exactly: how dropped files reach the list
// and how listed files reach the desktop's opener, whatever bytes their
// names hold.
#pragma once

#include <QByteArray>
#include <QUrl>

// A file URL that names exactly the given path bytes, whether or not they
// are valid in the locale's encoding; relative paths are taken from the
// current directory.
QUrl FileUrlFromBytes(const QByteArray& path);
// The path bytes of a local file URL, byte for byte.
QByteArray BytesFromFileUrl(const QUrl& url);
