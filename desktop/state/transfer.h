// Transfer: one file moving between the disk and the drive, as the transfers strip shows it.
//
// A record is appended when an upload or download starts and updated by id as progress arrives;
// it ends finished, or failed with `error` set (then `finished` stays false).
//
//   Transfer t{QUuid::createUuid(), key, true};
//   bool running = !t.finished && t.error.isNull();
#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QUuid>

namespace kelvo {

struct Transfer {
  Q_GADGET
  Q_PROPERTY(QUuid id MEMBER id)
  Q_PROPERTY(QString name MEMBER name)
  Q_PROPERTY(bool upload MEMBER upload)
  Q_PROPERTY(quint64 done MEMBER done)
  Q_PROPERTY(quint64 total MEMBER total)
  Q_PROPERTY(bool finished MEMBER finished)
  Q_PROPERTY(QString error MEMBER error)

 public:
  // id identifies the record; every update finds it by this value.
  QUuid id;
  // name is the full key of the object (never a local path).
  QString name;
  // upload is true for uploads, false for downloads.
  bool upload = true;
  // done and total are the byte counts last reported (total is 0 until the first report).
  quint64 done = 0;
  quint64 total = 0;
  // finished is true once the transfer succeeded.
  bool finished = false;
  // error is the failure's description, or a null string while none.
  QString error;

  friend bool operator==(const Transfer&, const Transfer&) = default;
};

}  // namespace kelvo
