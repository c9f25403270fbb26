// The main window's client list: the clients of the last list the server
// sent, each with its flag letters, as a table model for the client grid.
// The model holds the list the engine published (shared, never copied) and
// draws each row's flags when it is shown; a new list follows the one shown
// change by change where the changes are known, so a join or a leave costs
// the grid one row, not the whole list.
//
// Thread contract: GUI thread only.
#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <QString>
#include <functional>
#include <vector>

#include "net/tuq_qev_client_changes.h"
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

  // A row's flag letters: the client, and whether it speaks now.
  using TFlagsFormat = std::function<QString(const TQEVClientRec& aClient, bool aSpeaking)>;
  void SetFlagsFormat(TFlagsFormat aFormat) { f_FlagsFormat = std::move(aFormat); }

  // Shows aClients in place of every row (a reset of the grid).
  void SetList(TQEVClientsSnapshot aClients);
  // Follows aOps, the changes from the list shown to aClients, row by row
  // (rows inserted and removed, the current row and the selection kept);
  // false, nothing changed, when they do not lead to aClients.
  bool FollowChanges(TQEVClientsSnapshot aClients, const TQEVClientListOps& aOps);
  // The list shown; null when closed.
  const TQEVClientsSnapshot& List() const { return f_List; }
  const TQEVClientRec& Client(int aRow) const { return (*f_List)[static_cast<size_t>(aRow)]; }
  // Empty for a row that is not there (e.g. FindClient's -1).
  QString Flags(int aRow) const;
  // The clients speaking now (their flags show it); empty ids are none.
  void SetSpeaking(std::vector<UnicodeString> aClientIds);
  // First row with exactly that client id; -1 when none.
  int FindClient(const UnicodeString& aClientId) const;

  void SetHighlight(THighlight aMode, const UnicodeString& aRxClientId, const UnicodeString& aOwnClientId);

 private:
  void RepaintAll();
  void RepaintFlags();
  bool Speaking(const TQEVClientRec& aClient) const;

  TQEVClientsSnapshot f_List;
  // The rows the view knows of: the list's size, but for the moment a
  // change is being followed.
  int f_Rows = 0;
  TFlagsFormat f_FlagsFormat;
  std::vector<UnicodeString> f_Speaking;  // ids of the clients speaking now
  bool f_Open = false;
  THighlight f_Highlight = hl_None;
  UnicodeString f_RxClientId;
  UnicodeString f_OwnClientId;
};

}  // namespace qev
