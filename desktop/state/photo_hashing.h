// hashPhoto: the recovery photo's perceptual hash (PhotoHash::perceptualHex) worked out off the
// main thread, since decoding a photo can take a while; the awaiting task of `owner` resumes on
// the main thread with it, or with nothing when the file is not a readable image.
//
//   const std::optional<QString> hex = co_await hashPhoto(photoPath, this);
#pragma once

#include <QObject>
#include <QString>

#include <optional>

#include "core/net/runtime.h"
#include "desktop/state/core_bridge.h"
#include "desktop/state/photo_hash.h"

namespace kelvo {

inline bridge_detail::CoreAwaiter<std::optional<QString>> hashPhoto(QString photoPath, QObject* owner) {
  auto hash = [photoPath = std::move(photoPath)] { return PhotoHash::perceptualHex(photoPath); };
  return onCore(net::run_blocking(std::move(hash)), owner);
}

}  // namespace kelvo
