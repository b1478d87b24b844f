/*
 * Builds the Qt widgets of the chat, state and task detail panels and turns the model's text into
 * document edits. In a chat tab, input runs from the entry's key handling through onSend to the
 * commands, and output runs from Show to insert, which writes Markdown and plain parts at the end
 * of one document. Each panel holds its outermost widget in a QPointer, so its destructor deletes
 * either that widget or, when a Qt parent has already destroyed it, null. The other widget
 * pointers are plain and hold good only while that outermost widget lives.
 */
#include "desktop/panels.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

#include "desktop/qt_text.h"
#include "ui/texts.h"

namespace corvantis::desktop {

namespace {

// Line breaks inside an answer are meant as written; Markdown would join such lines.
QString hardBreaks(const std::string& markdown) {
  QString s = q(markdown);
  // Two blanks before a line feed are Markdown's hard break: "a\nb" becomes "a  \nb" and is drawn
  // as two lines. An empty line still separates paragraphs, since Markdown counts a line of blanks
  // as empty.
  s.replace(QLatin1String("\n"), QLatin1String("  \n"));
  return s;
}

}  // namespace

// Keys handled here return without reaching the base class, which would otherwise add its own line
// break. Up with nothing to bring back falls through to the base like an ordinary key.
void Entry::keyPressEvent(QKeyEvent* e) {
  const bool enter = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
  if (enter && !(e->modifiers() & Qt::ShiftModifier)) {
    const QString text = toPlainText();
    if (text.trimmed().isEmpty()) return;  // blanks only: neither sent nor cleared
    // The text was copied above, so the entry is already empty when onSend runs. The copy goes out
    // with its outer blanks; trimming served the test alone.
    clear();
    if (onSend) onSend(text.toStdString());
    return;
  }
  if (enter) {
    // The line feed starts a real new block, where the base class would put a line separator
    // inside the current one.
    insertPlainText(QStringLiteral("\n"));
    return;
  }
  if (e->key() == Qt::Key_Up && e->modifiers() == Qt::NoModifier && document()->isEmpty() && lastSent) {
    const std::string last = lastSent();
    if (!last.empty()) {
      setPlainText(q(last));
      // setPlainText leaves the cursor at the start; typing should go on after the recalled text.
      moveCursor(QTextCursor::End);
      return;
    }
  }
  QPlainTextEdit::keyPressEvent(e);
}

// Builds the page as one widget tree: the layouts make page_ the direct or indirect parent of the
// rest, which is why the destructor deletes page_ alone. The page has no parent itself until the
// window puts it into its tabs.
ChatPanel::ChatPanel(ui::Commands commands, std::function<std::string()> lastSent)
    : commands_(std::move(commands)) {
  page_ = new QWidget;
  auto* col = new QVBoxLayout(page_);
  col->setContentsMargins(0, 4, 0, 0);

  conv_ = new QTextBrowser;
  conv_->setObjectName("transcript");
  conv_->setReadOnly(true);
  conv_->setOpenExternalLinks(true);
  // Without this the document would record each insertion for an undo that a read-only view does
  // not offer.
  conv_->setUndoRedoEnabled(false);
  conv_->setFrameShape(QFrame::NoFrame);
  conv_->setLineWrapMode(QTextEdit::WidgetWidth);
  conv_->setPlaceholderText(q(ui::HowToStart()));
  col->addWidget(conv_, 1);

  draft_ = new QLabel;
  draft_->setObjectName("draft");
  // The label would otherwise guess the format, and markup in a half-written reply could be taken
  // for rich text.
  draft_->setTextFormat(Qt::PlainText);
  draft_->setWordWrap(true);
  draft_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  draft_->setForegroundRole(QPalette::PlaceholderText);
  draft_->hide();
  col->addWidget(draft_);

  auto* composer = new QWidget;
  auto* row = new QHBoxLayout(composer);
  row->setContentsMargins(0, 0, 0, 0);
  auto button = [&](const char* caption, std::function<void()> action) {
    auto* b = new QPushButton(QString::fromUtf8(caption));
    // The button is also the connection's context, so the captured action goes away with it.
    QObject::connect(b, &QPushButton::clicked, b, [action = std::move(action)] { action(); });
    row->addWidget(b, 0, Qt::AlignBottom);
    return b;
  };
  button("Новая", [this] { commands_.Start(); });
  button("Создавай", [this] { commands_.Approve(); });
  button("Пропустить", [this] { commands_.Skip(); });
  // boundTask_ is read at the click, so a task bound later through SetBoundTask is the one
  // retried.
  retryBtn_ = button("Перезапустить", [this] { commands_.Retry(boundTask_); });
  retryBtn_->setEnabled(false);
  button("Отмена", [this] { commands_.Cancel(); });

  input_ = new Entry;
  input_->setObjectName("entry");
  input_->setPlaceholderText("Сообщение… (Enter — отправить, Shift+Enter — новая строка)");
  input_->setTabChangesFocus(true);
  const int line = input_->fontMetrics().lineSpacing();
  // Room for three lines of text and 12 pixels more: a line spacing of 17 gives 17 * 3 + 12 = 63.
  // Longer messages scroll.
  input_->setFixedHeight(line * 3 + 12);
  input_->onSend = [this](const std::string& text) { commands_.SendText(text); };
  input_->lastSent = std::move(lastSent);
  row->addWidget(input_, 1);
  col->addWidget(composer);
}

ChatPanel::~ChatPanel() { delete page_.data(); }

void ChatPanel::ShowDraft(const std::string& text) {
  draft_->setText(q(text));
  draft_->setVisible(!text.empty());
}

void ChatPanel::SetBoundTask(int64_t id) {
  boundTask_ = id;
  retryBtn_->setEnabled(id > 0);
}

void ChatPanel::FocusEntry() { input_->setFocus(Qt::OtherFocusReason); }

void ChatPanel::Show(const ui::RichText& whole, const ui::RichText* added) {
  QScrollBar* bar = conv_->verticalScrollBar();
  // Taken before the insertion, which raises the maximum and would make a reader at the bottom
  // look scrolled up. With a maximum of 500, the values 499 and 500 both count as the bottom.
  const bool following = bar->value() >= bar->maximum() - 1;
  if (added) {
    insert(*added);
  } else {
    conv_->document()->clear();
    insert(whole);
  }
  // A reader who scrolled up keeps the place when text is added; a full redraw goes to the end.
  if (following || !added) bar->setValue(bar->maximum());
}

void ChatPanel::insert(const ui::RichText& text) {
  QTextCursor c(conv_->document());
  c.movePosition(QTextCursor::End);
  for (const auto& part : text.Parts()) {
    if (part.markdown) {
      // Raw HTML in an answer stays text: answers come from language models.
      c.insertMarkdown(hardBreaks(part.text), QTextDocument::MarkdownNoHTML);
      // A Markdown fragment leaves its own character format behind; what follows starts plain.
      c.setCharFormat(QTextCharFormat());
    } else {
      // Plain text starts its lines with plain formats: after an answer's list, heading or code
      // block the next line must not continue it.
      const QStringList lines = q(part.text).split(QLatin1Char('\n'));
      // The first line continues the current block and each further one opens a block: "a\n\nb"
      // splits into "a", "" and "b", so two blocks are opened and the first of them stays empty.
      for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0) c.insertBlock(QTextBlockFormat(), QTextCharFormat());
        if (!lines[i].isEmpty()) c.insertText(lines[i], QTextCharFormat());
      }
    }
  }
}

StatePanel::StatePanel() {
  view_ = new QPlainTextEdit;
  view_->setObjectName("state");
  view_->setReadOnly(true);
  view_->setUndoRedoEnabled(false);
  view_->setFrameShape(QFrame::NoFrame);
  view_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
}

StatePanel::~StatePanel() { delete view_.data(); }

QWidget* StatePanel::Widget() const { return view_; }

void StatePanel::SetText(const std::string& text) {
  view_->setPlainText(q(text));
  view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
}

// Scrolls to the end in either case, unlike the transcript, which leaves a reader who scrolled up
// alone.
void StatePanel::Append(const std::string& line) {
  QTextCursor c(view_->document());
  c.movePosition(QTextCursor::End);
  c.insertText(q(line + "\n"));
  view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
}

TaskDetailPanel::TaskDetailPanel() {
  box_ = new QWidget;
  auto* col = new QVBoxLayout(box_);
  title_ = new QLabel("—");
  title_->setObjectName("detailTitle");
  QFont bold = title_->font();
  bold.setBold(true);
  title_->setFont(bold);
  title_->setWordWrap(true);
  status_ = new QLabel;
  status_->setObjectName("detailStatus");
  QFont italic = status_->font();
  italic.setItalic(true);
  status_->setFont(italic);
  detail_ = new QLabel;
  detail_->setObjectName("detailText");
  detail_->setWordWrap(true);
  detail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Titles and details are data: with the default format a text such as "<b>" in them could be
  // read as markup.
  for (auto* l : {title_, status_, detail_}) {
    l->setTextFormat(Qt::PlainText);
    col->addWidget(l);
  }
}

TaskDetailPanel::~TaskDetailPanel() { delete box_.data(); }

void TaskDetailPanel::ShowTask(const storage::Task& task) {
  title_->setText(q(ui::TaskTitle(task)));
  status_->setText(q(task.Status));
  detail_->setText(q(ui::TaskDetailText(task)));
}

void TaskDetailPanel::ShowEmpty() {
  title_->setText("—");
  status_->clear();
  detail_->clear();
}

}  // namespace corvantis::desktop
