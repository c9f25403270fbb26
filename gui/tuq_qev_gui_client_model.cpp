/*
 * Backs the client grid with a shared snapshot of client records: cells are read from it when
 * asked for, and the flags column comes from a formatting callback that is told whether the client
 * is in the speaking set. SetList replaces all rows with a model reset. FollowChanges first checks
 * that insert, erase and change steps lead from the rows shown to the new snapshot's size, then
 * tells the view of each step before it swaps in the snapshot. f_Rows is what the view has been
 * told, so each reader checks it and the list's size alike. Highlight and speaking updates repaint
 * only on a real change.
 */
#include "gui/tuq_qev_gui_client_model.h"

#include <algorithm>

#include "gui/tuq_qev_gui_controls.h"
#include "gui/tuq_qev_gui_shown.h"
#include "net/tuq_qev_texts.h"

namespace qev {

namespace {

QString Q(const UnicodeString& s) {
  return ToQ(s);
}

// The text of a column that shows what the network sent; nullptr for the others.
const UnicodeString* Text(const TQEVClientRec& aRec, int aColumn) {
  // Only the columns whose text the network sent have an entry here; flags and client type are
  // formatted elsewhere and never get a tooltip.
  switch (aColumn) {
    case TQEVClientListModel::col_ClientID:
      return &aRec.cr_ClientIdU;
    case TQEVClientListModel::col_BandChannel:
      return &aRec.cr_BandChannel;
    case TQEVClientListModel::col_Description:
      return &aRec.cr_Description;
    case TQEVClientListModel::col_Callsign:
      return &aRec.cr_CallsignOpname;
    case TQEVClientListModel::col_City:
      return &aRec.cr_CityCityPart;
    case TQEVClientListModel::col_Country:
      return &aRec.cr_Country;
    default:
      return nullptr;
  }
}

}  // namespace

const QColor TQEVClientListModel::kRxRowColor(162, 255, 162);
const QColor TQEVClientListModel::kTxRowColor(255, 163, 162);

TQEVClientListModel::TQEVClientListModel(QObject* aParent) : QAbstractTableModel(aParent) {}

int TQEVClientListModel::rowCount(const QModelIndex& aParent) const {
  return aParent.isValid() ? 0 : f_Rows;
}

int TQEVClientListModel::columnCount(const QModelIndex& aParent) const {
  return aParent.isValid() ? 0 : col_Count;
}

QVariant TQEVClientListModel::data(const QModelIndex& aIndex, int aRole) const {
  // While a change is followed the rows may not match the list yet.
  if (!aIndex.isValid() || aIndex.row() >= rowCount() || !f_List || static_cast<size_t>(aIndex.row()) >= f_List->size())
    return {};
  // The check above keeps the row below both f_Rows and the list's size, which differ while a
  // change is being followed.
  const TQEVClientRec& rec = (*f_List)[static_cast<size_t>(aIndex.row())];
  switch (aRole) {
    case Qt::DisplayRole:
      switch (aIndex.column()) {
        case col_Flags:
          // With no formatter set, the flags cell is empty.
          return f_FlagsFormat ? f_FlagsFormat(rec, Speaking(rec)) : QString();
        case col_ClientType:
          return static_cast<int>(rec.cr_ClientType);
        case col_Callsign:
          // A client without a name is known by its id.
          return ShownNameAlone(rec.cr_CallsignOpname, rec.cr_ClientIdU);
        default:
          if (const UnicodeString* text = Text(rec, aIndex.column())) return ShownNameAlone(*text);
          return {};
      }
    case Qt::ToolTipRole:
      // A tooltip is given only when NameToolTip returns text for one of the network text columns.
      if (const UnicodeString* text = Text(rec, aIndex.column())) {
        const QString tip = NameToolTip(*text);
        if (!tip.isEmpty()) return tip;
      }
      return {};
    case Qt::TextAlignmentRole:
      return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignTop));
    case Qt::BackgroundRole:
      // An empty id matches nothing, so no row is coloured until the client to mark is known.
      if (f_Highlight == hl_Rx && !f_RxClientId.empty() && rec.cr_ClientIdU == f_RxClientId) return kRxRowColor;
      if (f_Highlight == hl_Tx && !f_OwnClientId.empty() && rec.cr_ClientIdU == f_OwnClientId) return kTxRowColor;
      return {};
    default:
      return {};
  }
}

QVariant TQEVClientListModel::headerData(int aSection, Qt::Orientation aOrientation, int aRole) const {
  // The vertical header and other roles get nothing.
  if (aOrientation != Qt::Horizontal || aRole != Qt::DisplayRole) return {};
  switch (aSection) {
    case col_Flags:
      return QStringLiteral("Flags");
    case col_ClientID:
      return Q(TextId());
    case col_ClientType:
      return Q(TextCt());
    case col_BandChannel:
      return Q(TextBandChannel());
    case col_Description:
      return Q(TextDescription());
    case col_Callsign:
      return Q(TextCallsignAndName());
    case col_City:
      return Q(TextLocation());
    case col_Country:
      return Q(TextCountry());
    default:
      return {};
  }
}

void TQEVClientListModel::Open() {
  beginResetModel();
  // An empty list rather than null, so List() is non-null while open and FollowChanges can follow
  // from it.
  f_List = std::make_shared<const TQEVClientsArray>();
  f_Rows = 0;
  f_Open = true;
  endResetModel();
}

void TQEVClientListModel::Close() {
  beginResetModel();
  // The speaking set goes too, so a list opened later starts with no one marked as speaking.
  f_List.reset();
  f_Rows = 0;
  f_Open = false;
  f_Speaking.clear();
  endResetModel();
}

void TQEVClientListModel::SetList(TQEVClientsSnapshot aClients) {
  beginResetModel();
  // A null snapshot becomes an empty list, so f_List is never null after this.
  f_List = aClients ? std::move(aClients) : std::make_shared<const TQEVClientsArray>();
  f_Rows = static_cast<int>(f_List->size());
  f_Open = true;
  endResetModel();
}

bool TQEVClientListModel::FollowChanges(TQEVClientsSnapshot aClients, const TQEVClientListOps& aOps) {
  if (!aClients || !f_List) return false;
  // The changes must lead from the rows shown to the new list.
  int64_t rows = f_Rows;
  // Example: with f_Rows 5, Insert(2,1) gives 6 and then Erase(0,2) gives 4, so the new snapshot
  // must hold exactly 4 records or nothing is emitted.
  for (const TQEVClientListOp& op : aOps) {
    const int64_t index = op.Index, count = op.Count;
    switch (op.Kind) {
      case TQEVClientListOp::Insert:
        // An insert may append at the end; erase and change ranges must lie inside the rows
        // counted so far.
        if (index > rows) return false;
        rows += count;
        break;
      case TQEVClientListOp::Erase:
        if (index + count > rows) return false;
        rows -= count;
        break;
      case TQEVClientListOp::Change:
        if (index + count > rows) return false;
        break;
    }
  }
  if (rows != static_cast<int64_t>(aClients->size())) return false;
  // The view is told only after the whole sequence has passed the checks. During each begin/end
  // pair f_Rows moves while f_List is still the old snapshot, which is why data() bounds on both.
  // Change steps emit nothing here; the repaint below covers them.
  for (const TQEVClientListOp& op : aOps) {
    const int first = static_cast<int>(op.Index), last = static_cast<int>(op.Index + op.Count) - 1;
    switch (op.Kind) {
      case TQEVClientListOp::Insert:
        beginInsertRows(QModelIndex(), first, last);
        f_Rows += static_cast<int>(op.Count);
        endInsertRows();
        break;
      case TQEVClientListOp::Erase:
        beginRemoveRows(QModelIndex(), first, last);
        f_Rows -= static_cast<int>(op.Count);
        endRemoveRows();
        break;
      case TQEVClientListOp::Change:
        break;
    }
  }
  // The snapshot is swapped only after every row signal has been sent.
  f_List = std::move(aClients);
  f_Open = true;
  // What the rows show comes from the new list now; the view draws only
  // the rows in sight.
  RepaintAll();
  return true;
}

QString TQEVClientListModel::Flags(int aRow) const {
  if (aRow < 0 || aRow >= f_Rows || !f_List || static_cast<size_t>(aRow) >= f_List->size() || !f_FlagsFormat)
    return QString();
  const TQEVClientRec& rec = (*f_List)[static_cast<size_t>(aRow)];
  return f_FlagsFormat(rec, Speaking(rec));
}

bool TQEVClientListModel::Speaking(const TQEVClientRec& aClient) const {
  // Empty ids never count as speaking, in line with SetSpeaking dropping them.
  if (aClient.cr_ClientIdU.empty()) return false;
  for (const UnicodeString& id : f_Speaking)
    if (id == aClient.cr_ClientIdU) return true;
  return false;
}

void TQEVClientListModel::SetSpeaking(std::vector<UnicodeString> aClientIds) {
  // Empty ids are dropped before comparing. The comparison follows order, so the same ids in
  // another order still repaint.
  aClientIds.erase(std::remove(aClientIds.begin(), aClientIds.end(), UnicodeString()), aClientIds.end());
  if (aClientIds == f_Speaking) return;
  f_Speaking = std::move(aClientIds);
  RepaintFlags();
}

int TQEVClientListModel::FindClient(const UnicodeString& aClientId) const {
  if (!f_List) return -1;
  // Only rows the view knows of are searched.
  const size_t n = std::min(f_List->size(), static_cast<size_t>(f_Rows));
  for (size_t i = 0; i < n; ++i)
    if ((*f_List)[i].cr_ClientIdU == aClientId) return static_cast<int>(i);
  return -1;
}

void TQEVClientListModel::SetHighlight(THighlight aMode, const UnicodeString& aRxClientId,
                                       const UnicodeString& aOwnClientId) {
  // Unchanged settings cause no repaint.
  if (aMode == f_Highlight && aRxClientId == f_RxClientId && aOwnClientId == f_OwnClientId) return;
  f_Highlight = aMode;
  f_RxClientId = aRxClientId;
  f_OwnClientId = aOwnClientId;
  RepaintAll();
}

void TQEVClientListModel::RepaintAll() {
  // index(-1, …) would be invalid, so an empty table emits nothing.
  if (f_Rows == 0) return;
  emit dataChanged(index(0, 0), index(f_Rows - 1, col_Count - 1));
}

void TQEVClientListModel::RepaintFlags() {
  if (f_Rows == 0) return;
  // Speaking changes touch only the flags text, so only that column's display role is refreshed.
  emit dataChanged(index(0, col_Flags), index(f_Rows - 1, col_Flags), {Qt::DisplayRole});
}

}  // namespace qev
