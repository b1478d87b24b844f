#include "desktop/log_panel.h"

#include <algorithm>
#include <chrono>

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/texts.h"

namespace corvantis::desktop {

namespace {

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// One entry is one line of the view: breaks inside a line become line separators, which wrap
// the same but keep the count of lines equal to the count of entries.
void keepOneLine(std::string& text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  if (text.find('\n') == std::string::npos && text.find('\r') == std::string::npos) return;
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\r' || c == '\n') {
      out += "\u2028";
    } else {
      out.push_back(c);
    }
  }
  text.swap(out);
}

}  // namespace

LogPanel::LogPanel(std::size_t viewLines, std::size_t budget)
    : buf_(budget), viewLines_(std::max<std::size_t>(viewLines, 1)) {
  selected_ = {{"error", true}, {"warning", true}, {"info", true}, {"debug", false}};
  shown_ = {true, true, true, false};

  box_ = new QWidget;
  auto* col = new QVBoxLayout(box_);
  col->setContentsMargins(0, 0, 0, 0);
  auto* top = new QHBoxLayout;
  btn_ = new QPushButton(QString::fromStdString(FilterCaption()));
  QObject::connect(btn_, &QPushButton::clicked, btn_, [this] { ShowFilterPopUp(); });
  top->addWidget(btn_);
  top->addStretch(1);
  col->addLayout(top);

  view_ = new QPlainTextEdit;
  view_->setReadOnly(true);
  view_->setUndoRedoEnabled(false);  // the history of a flood would outgrow the log itself
  view_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  view_->setFrameShape(QFrame::NoFrame);
  view_->setCenterOnScroll(false);
  col->addWidget(view_, 1);

  timer_ = new QTimer(box_);
  timer_->setSingleShot(true);
  QObject::connect(timer_, &QTimer::timeout, box_, [this] { flush(); });
}

LogPanel::~LogPanel() { delete box_.data(); }

bool LogPanel::add(std::string_view level, std::string text) {
  uint8_t lvl = ui::LogLevelIndex(level);
  if (lvl == 2 && level != "info") lvl = ui::LogLevelIndex(ui::NormalizeLogLevel(level));
  keepOneLine(text);
  const bool dropped = buf_.Append(ui::kLogLevels[lvl], std::move(text));
  return shown_[lvl] || dropped;
}

void LogPanel::Append(const std::string& level, std::string text) {
  receive(ui::LogEntry{level, std::move(text)});
  drain();
}

void LogPanel::AppendBatch(std::deque<ui::LogEntry> batch) {
  ++batches_;
  for (auto& e : batch) receive(std::move(e));
  drain();
}

void LogPanel::receive(ui::LogEntry e) {
  inboxBytes_ += e.Text.size() + 1;
  inbox_.push_back(std::move(e));
  // Lines the budget would drop from the buffer at once need not go through it.
  while (inboxBytes_ > buf_.MaxLen() && inbox_.size() > 1) {
    inboxBytes_ -= inbox_.front().Text.size() + 1;
    inbox_.pop_front();
  }
}

void LogPanel::drain() {
  using namespace std::chrono;
  const auto start = steady_clock::now();
  bool any = false;
  bool outOfTime = false;
  std::size_t n = 0;
  for (;;) {
    if (inbox_.empty()) {
      // Lines that came in meanwhile are taken here, not handed over one call after another.
      if (!source_) break;
      std::deque<ui::LogEntry> more = source_();
      if (more.empty()) break;
      for (auto& e : more) receive(std::move(e));
    }
    ui::LogEntry& e = inbox_.front();
    inboxBytes_ -= e.Text.size() + 1;
    any = add(e.Level, std::move(e.Text)) || any;
    inbox_.pop_front();
    // A flood can hand over a great many lines at once; keep each turn short.
    if (++n % 128 == 0 && steady_clock::now() - start > milliseconds(3)) {
      outOfTime = true;
      break;
    }
  }
  if (any) {
    pending_ = true;
    scheduleFlush();
  }
  // Out of time, more may wait at the source too: it is asked again until it has nothing.
  if ((outOfTime || !inbox_.empty()) && !drainScheduled_) {
    drainScheduled_ = true;
    QTimer::singleShot(0, box_, [this] {
      drainScheduled_ = false;
      drain();
    });
  }
}

void LogPanel::scheduleFlush() {
  if (flushScheduled_) return;
  flushScheduled_ = true;
  int64_t delay = kFlushMs - (nowMs() - lastFlush_);
  if (delay <= 0) delay = 1;
  timer_->start(static_cast<int>(delay));
}

void LogPanel::flush() {
  flushScheduled_ = false;
  if (!pending_) return;
  pending_ = false;
  lastFlush_ = nowMs();
  render();
}

void LogPanel::render() {
  ++refreshes_;
  // Of the shown lines the buffer dropped, the oldest may have left the view already.
  const std::size_t dropped = buf_.TakeDroppedShown(selected_);
  const std::size_t gone = std::min(dropped, capped_);
  capped_ -= gone;
  removeTop_ += dropped - gone;
  pump();
}

void LogPanel::startOver() {
  view_->clear();
  lines_ = 0;
  removeTop_ = 0;
  capped_ = 0;
  buf_.ResetRendered();
  buf_.SetTaken(0);
  pump();
}

void LogPanel::skipAhead() {
  // More lines wait than the view shows: only the newest viewLines_ of them will be in it, so
  // the older ones (and everything the view holds now) are passed over instead of inserted and
  // removed again.
  const std::size_t live = buf_.Live();
  std::size_t j = live, shown = 0;
  while (j > buf_.Taken() && shown < viewLines_) {
    --j;
    if (shown_[buf_.LevelAt(j)]) ++shown;
  }
  if (shown < viewLines_) return;  // they all fit
  std::size_t passed = 0;
  for (std::size_t i = buf_.Taken(); i < j; ++i) {
    if (shown_[buf_.LevelAt(i)]) ++passed;
  }
  capped_ += (lines_ - removeTop_) + passed;
  removeTop_ = lines_;
  buf_.SetTaken(j);
}

void LogPanel::pump() {
  using namespace std::chrono;
  constexpr auto kSlice = milliseconds(4);
  constexpr std::size_t kChunk = 100;  // lines per step within a slice
  const auto start = steady_clock::now();
  QScrollBar* bar = view_->verticalScrollBar();
  const bool following = bar->value() >= bar->maximum() - 1;
  if (buf_.Live() - buf_.Taken() > viewLines_) skipAhead();
  while ((removeTop_ > 0 || buf_.Taken() < buf_.Live()) && steady_clock::now() - start < kSlice) {
    if (removeTop_ > 0 && removeTop_ >= lines_) {
      view_->clear();  // everything goes: a fresh document is cheaper than removing it all
      lines_ = 0;
      removeTop_ = 0;
    }
    QTextCursor c(view_->document());
    c.beginEditBlock();
    if (removeTop_ > 0) {
      // Fewer than the view holds. Selected by position: stepping the cursor block by block
      // asks the layout about every block and costs far more than the removal itself.
      const std::size_t n = std::min(removeTop_, kChunk);
      const int end = view_->document()->findBlockByNumber(static_cast<int>(n)).position();
      c.setPosition(0);
      c.setPosition(end, QTextCursor::KeepAnchor);
      c.removeSelectedText();
      lines_ -= n;
      removeTop_ -= n;
    }
    // Up to kChunk shown lines the view has not taken yet, as one insertion (and one
    // conversion to the view's UTF-16).
    chunk_.clear();
    std::size_t i = buf_.Taken(), n = 0;
    for (const std::size_t live = buf_.Live(); i < live && n < kChunk; ++i) {
      if (!shown_[buf_.LevelAt(i)]) continue;
      if (lines_ + n > 0) chunk_ += '\n';
      chunk_ += buf_.TextAt(i);
      ++n;
    }
    buf_.SetTaken(i);
    if (n > 0) {
      c.movePosition(QTextCursor::End);
      c.insertText(QString::fromUtf8(chunk_.data(), static_cast<qsizetype>(chunk_.size())));
      lines_ += n;
      if (lines_ - removeTop_ > viewLines_) {
        const std::size_t over = lines_ - removeTop_ - viewLines_;
        removeTop_ += over;
        capped_ += over;
      }
    }
    c.endEditBlock();
  }
  if (following) bar->setValue(bar->maximum());
  if ((removeTop_ > 0 || buf_.Taken() < buf_.Live()) && !pumpScheduled_) {
    pumpScheduled_ = true;
    QTimer::singleShot(0, box_, [this] {
      pumpScheduled_ = false;
      pump();
    });
  }
}

void LogPanel::SetLevel(const std::string& level, bool on) {
  auto it = selected_.find(level);
  if (it == selected_.end() || it->second == on) return;
  it->second = on;
  shown_[ui::LogLevelIndex(level)] = on;
  btn_->setText(QString::fromStdString(FilterCaption()));
  ++refreshes_;
  startOver();
}

std::string LogPanel::FilterCaption() const {
  std::string names;
  int count = 0;
  for (auto level : ui::kLogLevels) {
    auto it = selected_.find(std::string(level));
    if (it == selected_.end() || !it->second) continue;
    if (count++) names += "+";
    names += level;
  }
  if (count == static_cast<int>(ui::kLogLevels.size())) return "Уровни: все";
  if (count == 0) return "Уровни: нет";
  return "Уровни: " + names;
}

QWidget* LogPanel::ShowFilterPopUp() {
  if (!btn_->window()) return nullptr;
  auto* pop = new QFrame(btn_->window(), Qt::Popup);
  pop->setAttribute(Qt::WA_DeleteOnClose);
  pop->setFrameShape(QFrame::StyledPanel);
  auto* col = new QVBoxLayout(pop);
  for (auto level : ui::kLogLevels) {
    const std::string name(level);
    auto* box = new QCheckBox(QString::fromStdString(name), pop);
    box->setChecked(selected_[name]);
    QObject::connect(box, &QCheckBox::toggled, box, [this, name](bool on) { SetLevel(name, on); });
    col->addWidget(box);
  }
  pop->move(btn_->mapToGlobal(QPoint(0, btn_->height())));
  pop->show();
  return pop;
}

std::string LogPanel::Text() const { return view_->toPlainText().toStdString(); }

}  // namespace corvantis::desktop
