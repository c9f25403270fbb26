// The main window's client list: the clients of the last list the server
// sent, each with its flag letters, as a table model for the client grid.
//
// Thread contract: GUI thread only.
#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <QString>
#include <vector>

#include "net/tuq_qev_types.h"

namespace qev {

class TQEVClientListModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  // The grid's columns; ID and CT are shown only in debug mode.
  enum TColumn {
    col_Flags,
    col_ClientID,
    col_ClientType,
    col_BandChannel,
    col_Description,
    col_Callsign,
    col_City,
    col_Country,
    col_Count
  };
  // Which row the meter's colour marks: none, the talking client, the own client.
  enum THighlight { hl_None, hl_Rx, hl_Tx };

  static const QColor kRxRowColor;
  static const QColor kTxRowColor;

  explicit TQEVClientListModel(QObject* aParent = nullptr);

  int rowCount(const QModelIndex& aParent = QModelIndex()) const override;
  int columnCount(const QModelIndex& aParent = QModelIndex()) const override;
  QVariant data(const QModelIndex& aIndex, int aRole = Qt::DisplayRole) const override;
  QVariant headerData(int aSection, Qt::Orientation aOrientation, int aRole = Qt::DisplayRole) const override;

  // Open: the list is shown (possibly empty); closed: no list at all.
  bool IsOpen() const { return f_Open; }
  void Open();
  void Close();

  // Replaces every row; Flags[i] belongs to Clients[i].
  void SetRows(const TQEVClientsArray& aClients, const std::vector<QString>& aFlags);
  const TQEVClientRec& Client(int aRow) const { return f_Rows[static_cast<size_t>(aRow)].Rec; }
  // Empty for a row that is not there (e.g. FindClient's -1).
  QString Flags(int aRow) const {
    return aRow >= 0 && static_cast<size_t>(aRow) < f_Rows.size() ? f_Rows[static_cast<size_t>(aRow)].Flags : QString();
  }
  void SetFlags(int aRow, const QString& aFlags);
  // First row with exactly that client id; -1 when none.
  int FindClient(const UnicodeString& aClientId) const;

  void SetHighlight(THighlight aMode, const UnicodeString& aRxClientId, const UnicodeString& aOwnClientId);

 private:
  struct TRow {
    TQEVClientRec Rec;
    QString Flags;
  };
  void RepaintAll();

  std::vector<TRow> f_Rows;
  bool f_Open = false;
  THighlight f_Highlight = hl_None;
  UnicodeString f_RxClientId;
  UnicodeString f_OwnClientId;
};

}  // namespace qev
