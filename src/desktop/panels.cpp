#include "desktop/panels.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextBlock>
#include <QTextDocument>
#include <QVBoxLayout>

#include <functional>

#include "base/text.h"
#include "ui/texts.h"

namespace corvantis::desktop {

namespace {

QString q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Line breaks inside an answer are meant as written; Markdown would join such lines.
QString hardBreaks(const std::string& markdown) {
  QString s = q(markdown);
  s.replace(QLatin1String("\n"), QLatin1String("  \n"));
  return s;
}

}  // namespace

ChatPanel::ChatPanel() {
  conv_ = new QTextBrowser;
  conv_->setReadOnly(true);
  conv_->setOpenExternalLinks(true);
  conv_->setUndoRedoEnabled(false);
  conv_->setFrameShape(QFrame::NoFrame);
  conv_->setLineWrapMode(QTextEdit::WidgetWidth);
  text_.Add("Выберите задачу.");
  render();

  input_ = new QLineEdit;
  input_->setPlaceholderText("Сообщение… (Enter — отправить)");
  QObject::connect(input_, &QLineEdit::returnPressed, input_, [this] {
    const QString trimmed = input_->text().trimmed();
    if (trimmed.isEmpty()) return;
    input_->clear();
    submit(trimmed.toStdString());
  });

  composer_ = new QWidget;
  auto* row = new QHBoxLayout(composer_);
  row->setContentsMargins(0, 0, 0, 0);
  auto button = [&](const char* caption, std::function<void()> action) {
    auto* b = new QPushButton(QString::fromUtf8(caption));
    QObject::connect(b, &QPushButton::clicked, b, [action = std::move(action)] { action(); });
    row->addWidget(b);
    return b;
  };
  button("Новая", [this] { submit("/start"); });
  button("Создавай", [this] { submit("создавай"); });
  button("Пропустить", [this] { submit("/skip"); });
  retryBtn_ = button("Перезапустить", [this] { retryTask(); });
  retryBtn_->setEnabled(false);
  button("Отмена", [this] { submit("/cancel"); });
  row->addWidget(input_, 1);
}

ChatPanel::~ChatPanel() {
  delete conv_.data();
  delete composer_.data();
}

QWidget* ChatPanel::Transcript() const { return conv_; }
QWidget* ChatPanel::Composer() const { return composer_; }

QPushButton* ChatPanel::Button(const std::string& caption) const {
  for (auto* b : composer_->findChildren<QPushButton*>()) {
    if (b->text() == q(caption)) return b;
  }
  return nullptr;
}

void ChatPanel::SetCommands(ui::Commands c) {
  commands_ = std::move(c);
  hasCommands_ = static_cast<bool>(commands_.Submit);
}

void ChatPanel::submit(const std::string& text) {
  if (hasCommands_) commands_.SendText(text);
}

void ChatPanel::retryTask() {
  if (hasCommands_) commands_.Retry(boundTask_);
}

void ChatPanel::SetBoundTask(int64_t id) {
  boundTask_ = id;
  retryBtn_->setEnabled(id > 0);
}

void ChatPanel::SetTranscript(ui::RichText text) {
  text_ = std::move(text);
  text_.Cap(kTextCap);
  render();
}

void ChatPanel::Append(const ui::RichText& text) {
  ui::RichText add = text;
  add.Add("\n\n");
  text_.Add(add);
  if (text_.Cap(kTextCap)) {
    render();
  } else {
    insert(add);
  }
  scrollToEnd();
}

void ChatPanel::Clear() {
  text_.Clear();
  render();
}

std::string ChatPanel::ShownText() const { return conv_->document()->toPlainText().toStdString(); }

void ChatPanel::render() {
  conv_->document()->clear();
  insert(text_);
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
      for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0) c.insertBlock(QTextBlockFormat(), QTextCharFormat());
        if (!lines[i].isEmpty()) c.insertText(lines[i], QTextCharFormat());
      }
    }
  }
}

void ChatPanel::scrollToEnd() {
  QScrollBar* bar = conv_->verticalScrollBar();
  bar->setValue(bar->maximum());
}

StatePanel::StatePanel() {
  view_ = new QPlainTextEdit;
  view_->setReadOnly(true);
  view_->setUndoRedoEnabled(false);
  view_->setFrameShape(QFrame::NoFrame);
  view_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
}

StatePanel::~StatePanel() { delete view_.data(); }

QWidget* StatePanel::Widget() const { return view_; }

void StatePanel::SetText(const std::string& text) {
  text_ = text;
  ui::CapTail(text_, kTextCap);
  view_->setPlainText(q(text_));
}

void StatePanel::Append(const std::string& text) {
  const std::string add = text + "\n";
  text_ += add;
  QTextCursor c(view_->document());
  if (text_.size() > kTextCap) {
    const std::size_t keep = base::CutUTF8(text_, kTextCap, base::Keep::Tail).size();
    const std::size_t cut = text_.size() - keep;
    // Take the dropped text off the top of the view instead of setting the whole text again,
    // which would re-lay out 200 000 bytes for every line once the cap is reached. The view
    // counts UTF-16 units, one per line break.
    const qsizetype units = q(text_.substr(0, cut)).size();
    text_.erase(0, cut);
    if (units >= view_->document()->characterCount() - 1) {
      view_->setPlainText(q(text_));
      view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
      return;
    }
    c.setPosition(0);
    c.setPosition(static_cast<int>(units), QTextCursor::KeepAnchor);
    c.removeSelectedText();
  }
  c.movePosition(QTextCursor::End);
  c.insertText(q(add));
  view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
}

TaskDetailPanel::TaskDetailPanel() {
  box_ = new QWidget;
  auto* col = new QVBoxLayout(box_);
  title_ = new QLabel("—");
  QFont bold = title_->font();
  bold.setBold(true);
  title_->setFont(bold);
  title_->setWordWrap(true);
  status_ = new QLabel;
  QFont italic = status_->font();
  italic.setItalic(true);
  status_->setFont(italic);
  detail_ = new QLabel;
  detail_->setWordWrap(true);
  detail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  for (auto* l : {title_, status_, detail_}) {
    l->setTextFormat(Qt::PlainText);
    col->addWidget(l);
  }
}

TaskDetailPanel::~TaskDetailPanel() { delete box_.data(); }

void TaskDetailPanel::ShowTask(const storage::Task& task) {
  title_->setText(q(task.Title));
  status_->setText(q(task.Status));
  detail_->setText(q(ui::TaskDetailText(task)));
}

void TaskDetailPanel::ShowEmpty() {
  title_->setText("—");
  status_->clear();
  detail_->clear();
}

std::string TaskDetailPanel::Title() const { return title_->text().toStdString(); }
std::string TaskDetailPanel::Status() const { return status_->text().toStdString(); }
std::string TaskDetailPanel::Detail() const { return detail_->text().toStdString(); }

}  // namespace corvantis::desktop
