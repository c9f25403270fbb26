#include "gui/tuq_qev_gui_client_model.h"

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
  return aParent.isValid() ? 0 : static_cast<int>(f_Rows.size());
}

int TQEVClientListModel::columnCount(const QModelIndex& aParent) const {
  return aParent.isValid() ? 0 : col_Count;
}

QVariant TQEVClientListModel::data(const QModelIndex& aIndex, int aRole) const {
  if (!aIndex.isValid() || aIndex.row() >= rowCount()) return {};
  const TRow& r = f_Rows[static_cast<size_t>(aIndex.row())];
  switch (aRole) {
    case Qt::DisplayRole:
      switch (aIndex.column()) {
        case col_Flags:
          return r.Flags;
        case col_ClientType:
          return static_cast<int>(r.Rec.cr_ClientType);
        case col_Callsign:
          // A client without a name is known by its id.
          return ShownNameAlone(r.Rec.cr_CallsignOpname, r.Rec.cr_ClientIdU);
        default:
          if (const UnicodeString* text = Text(r.Rec, aIndex.column())) return ShownNameAlone(*text);
          return {};
      }
    case Qt::ToolTipRole:
      if (const UnicodeString* text = Text(r.Rec, aIndex.column())) {
        const QString tip = NameToolTip(*text);
        if (!tip.isEmpty()) return tip;
      }
      return {};
    case Qt::TextAlignmentRole:
      return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignTop));
    case Qt::BackgroundRole:
      if (f_Highlight == hl_Rx && !f_RxClientId.empty() && r.Rec.cr_ClientIdU == f_RxClientId) return kRxRowColor;
      if (f_Highlight == hl_Tx && !f_OwnClientId.empty() && r.Rec.cr_ClientIdU == f_OwnClientId) return kTxRowColor;
      return {};
    default:
      return {};
  }
}

QVariant TQEVClientListModel::headerData(int aSection, Qt::Orientation aOrientation, int aRole) const {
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
  f_Rows.clear();
  f_Open = true;
  endResetModel();
}

void TQEVClientListModel::Close() {
  beginResetModel();
  f_Rows.clear();
  f_Open = false;
  endResetModel();
}

void TQEVClientListModel::SetRows(const TQEVClientsArray& aClients, const std::vector<QString>& aFlags) {
  beginResetModel();
  f_Rows.clear();
  f_Rows.reserve(aClients.size());
  for (size_t i = 0; i < aClients.size(); ++i)
    f_Rows.push_back({aClients[i], i < aFlags.size() ? aFlags[i] : QString()});
  f_Open = true;
  endResetModel();
}

void TQEVClientListModel::SetFlags(int aRow, const QString& aFlags) {
  if (aRow < 0 || aRow >= rowCount()) return;
  f_Rows[static_cast<size_t>(aRow)].Flags = aFlags;
  emit dataChanged(index(aRow, col_Flags), index(aRow, col_Flags), {Qt::DisplayRole});
}

int TQEVClientListModel::FindClient(const UnicodeString& aClientId) const {
  for (size_t i = 0; i < f_Rows.size(); ++i)
    if (f_Rows[i].Rec.cr_ClientIdU == aClientId) return static_cast<int>(i);
  return -1;
}

void TQEVClientListModel::SetHighlight(THighlight aMode, const UnicodeString& aRxClientId,
                                       const UnicodeString& aOwnClientId) {
  if (aMode == f_Highlight && aRxClientId == f_RxClientId && aOwnClientId == f_OwnClientId) return;
  f_Highlight = aMode;
  f_RxClientId = aRxClientId;
  f_OwnClientId = aOwnClientId;
  RepaintAll();
}

void TQEVClientListModel::RepaintAll() {
  if (f_Rows.empty()) return;
  emit dataChanged(index(0, 0), index(rowCount() - 1, col_Count - 1), {Qt::BackgroundRole});
}

}  // namespace qev
