#include "shell/FileUrl.h"

#include <filesystem>
#include <string>

QUrl FileUrlFromBytes(const QByteArray& path) {
  QByteArray absolute = path;
  if (!absolute.startsWith('/')) {
    // std::filesystem keeps the directory's bytes, where QDir would decode
    // them and lose any that are not valid in the locale's encoding.
    std::string directory = std::filesystem::current_path().native();
    if (!directory.ends_with('/')) directory += '/';
    absolute.prepend(QByteArray::fromStdString(directory));
  }
  // Letters, digits and the signs a URL path may hold stay as they are;
  // every other byte is escaped.
  return QUrl::fromEncoded("file://" + absolute.toPercentEncoding("/!$&'()*+,;=:@~"));
}

QByteArray BytesFromFileUrl(const QUrl& url) {
  // The fully encoded form is plain ASCII with every other byte escaped,
  // so decoding the escapes gives back the exact bytes.
  return QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
}
