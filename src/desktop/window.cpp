#include "desktop/window.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSettings>
#include <QSplitter>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "base/log.h"
#include "desktop/application.h"
#include "desktop/log_panel.h"
#include "desktop/panels.h"
#include "desktop/task_list.h"
#include "ui/texts.h"

namespace corvantis::desktop {

// The top-level window; closing its frame is the window's decision, not Qt's.
class Frame : public QWidget {
 public:
  std::function<void()> onClose;

 protected:
  void closeEvent(QCloseEvent* e) override {
    e->ignore();
    if (onClose) onClose();
  }
};

namespace {

QString q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QIcon appIcon() {
  QPixmap pm(64, 64);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(42, 130, 218));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(2, 2, 60, 60), 14, 14);
  p.setPen(Qt::white);
  QFont f = p.font();
  f.setPixelSize(40);
  f.setBold(true);
  p.setFont(f);
  p.drawText(QRectF(0, 0, 64, 64), Qt::AlignCenter, "C");
  return QIcon(pm);
}

}  // namespace

Window::Window(std::string appID, std::shared_ptr<ui::Store> store, Options opts)
    : appID_(std::move(appID)), store_(std::move(store)), opts_(std::move(opts)), bg_(base::Background()) {
  guard_ = new QObject;
}

Window::~Window() {
  // Widgets may only be destroyed on the interface thread. Elsewhere (a last reference dropped
  // by another thread while the process ends) they are left to the process's end.
  if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread()) {
    delete tray_;
    delete win_;
    delete guard_;
    return;
  }
  // The panels would delete their widgets: leave them as well.
  (void)taskList_.release();
  (void)detail_.release();
  (void)state_.release();
  (void)logs_.release();
  for (auto& [addr, panel] : panels_) (void)panel.release();
}

base::Result<std::shared_ptr<Window>> New(const std::string& appID, std::shared_ptr<ui::Store> store,
                                          Options opts) {
  auto app = EnsureApplication(appID);
  if (!app) return base::Fail(app.error());
  std::shared_ptr<Window> w(new Window(appID, std::move(store), std::move(opts)));
  w->build();
  return w;
}

ui::WindowFactory Factory() {
  return [](const std::string& appID, std::shared_ptr<ui::Store> store) -> base::Result<std::shared_ptr<ui::Window>> {
    Options opts;
    if (const char* probe = std::getenv("CORVANTIS_UI_PROBE")) opts.probePath = probe;
    auto w = New(appID, std::move(store), std::move(opts));
    if (!w) return base::Fail(w.error());
    return std::shared_ptr<ui::Window>(*w);
  };
}

void Window::post(std::function<void()> fn) {
  QMetaObject::invokeMethod(guard_, std::move(fn), Qt::QueuedConnection);
}

void Window::build() {
  taskList_ = std::make_unique<TaskListPanel>();
  detail_ = std::make_unique<TaskDetailPanel>();
  state_ = std::make_unique<StatePanel>();
  logs_ = std::make_unique<LogPanel>();
  logs_->SetSource([this] { return logBatch_.Take(); });

  win_ = new desktop::Frame;
  win_->setWindowTitle("Corvantis");
  win_->setWindowIcon(appIcon());
  win_->onClose = [this] { frameClosed(); };
  win_->resize(1100, 720);
  auto* outer = new QVBoxLayout(win_);
  outer->setContentsMargins(4, 4, 4, 4);

  hsplit_ = new QSplitter(Qt::Horizontal);
  hsplit_->setChildrenCollapsible(false);
  outer->addWidget(hsplit_);

  auto* left = new QWidget;
  auto* leftCol = new QVBoxLayout(left);
  leftCol->setContentsMargins(0, 0, 0, 0);
  leftCol->addWidget(taskList_->Widget(), 1);
  leftCol->addWidget(detail_->Widget());
  quitBtn_ = new QPushButton(ThemeIcon("application-exit", QStyle::SP_DialogCloseButton), "Завершить");
  QObject::connect(quitBtn_, &QPushButton::clicked, quitBtn_, [this] { quit(); });
  leftCol->addWidget(quitBtn_);
  hsplit_->addWidget(left);

  auto* vsplit = new QSplitter(Qt::Vertical);
  vsplit->setChildrenCollapsible(false);
  auto* top = new QWidget;
  auto* topCol = new QVBoxLayout(top);
  topCol->setContentsMargins(0, 0, 0, 0);
  newChat_ = new QPushButton(ThemeIcon("list-add", QStyle::SP_FileDialogNewFolder), "Новый чат");
  QObject::connect(newChat_, &QPushButton::clicked, newChat_, [this] { addFreeTab(); });
  auto* newRow = new QHBoxLayout;
  newRow->addWidget(newChat_);
  newRow->addStretch(1);
  topCol->addLayout(newRow);
  tabs_ = new QTabWidget;
  tabs_->setDocumentMode(true);
  topCol->addWidget(tabs_, 1);
  vsplit->addWidget(top);
  bottom_ = new QTabWidget;
  bottom_->addTab(logs_->Widget(), "Логи");
  bottom_->addTab(state_->Widget(), "Состояние");
  vsplit->addWidget(bottom_);
  vsplit->setSizes({5000, 5000});
  hsplit_->addWidget(vsplit);
  hsplit_->setSizes({5000, 5000});

  taskList_->OnSelect([this](int64_t id) { openTaskTab(id); });
  QObject::connect(tabs_, &QTabWidget::currentChanged, tabs_, [this](int i) { onTabSelected(i); });

  trayAvailable_ = opts_.trayAvailable ? opts_.trayAvailable() : QSystemTrayIcon::isSystemTrayAvailable();
  if (trayAvailable_) {
    // Closing the frame only hides the window; the tray brings it back.
    tray_ = new QSystemTrayIcon(appIcon());
    tray_->setToolTip("Corvantis");
    auto* menu = new QMenu(win_);
    QObject::connect(menu->addAction("Открыть"), &QAction::triggered, menu, [this] { Restore(); });
    QObject::connect(menu->addAction("Завершить"), &QAction::triggered, menu, [this] { quit(); });
    tray_->setContextMenu(menu);
    QObject::connect(tray_, &QSystemTrayIcon::activated, tray_, [this](QSystemTrayIcon::ActivationReason r) {
      if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) Restore();
    });
    tray_->show();
  }

  QSettings prefs(q(appID_), q(appID_));
  const double offset = prefs.value("split.h", 0.3).toDouble();
  if (offset != SplitOffset()) SetSplitOffset(offset);

  refreshList();
  addFreeTab();
}

QWidget* Window::Frame() const { return win_; }

double Window::SplitOffset() const {
  const auto sizes = hsplit_->sizes();
  const double total = sizes.value(0) + sizes.value(1);
  return total > 0 ? sizes.value(0) / total : 0.5;
}

void Window::SetSplitOffset(double offset) {
  offset = std::clamp(offset, 0.0, 1.0);
  const auto sizes = hsplit_->sizes();
  int total = sizes.value(0) + sizes.value(1);
  if (total < 1000) total = 10000;  // before the first layout the sizes only carry the ratio
  const int first = static_cast<int>(offset * total + 0.5);
  hsplit_->setSizes({first, total - first});
}

void Window::saveLayout() {
  QSettings prefs(q(appID_), q(appID_));
  prefs.setValue("split.h", SplitOffset());
}

void Window::addFreeTab() {
  ++nextSess_;
  addTab(ui::NewFreeSession(ui::SessionAddress(nextSess_)));
}

void Window::addTab(const ui::Session& s) {
  const chat::Address addr = s.Address;
  auto panel = std::make_unique<ChatPanel>();
  panel->SetCommands(ui::NewCommands([this, addr](const std::string& text) {
    if (auto it = sessions_.find(addr); it != sessions_.end()) submitText(it->second, text);
  }));
  panel->SetBoundTask(s.BoundTask);

  auto* page = new QWidget;
  auto* col = new QVBoxLayout(page);
  col->setContentsMargins(0, 4, 0, 0);
  col->addWidget(panel->Transcript(), 1);
  col->addWidget(panel->Composer());

  sessions_[addr] = s;
  panels_[addr] = std::move(panel);
  tabSession_[page] = addr;
  const int index = tabs_->addTab(page, q(s.Title));
  tabs_->setCurrentIndex(index);
}

void Window::submitText(const ui::Session& s, const std::string& text) {
  chat::Handler h;
  {
    std::lock_guard lk(mu_);
    h = handler_;
  }
  if (!h) return;
  lastTab_[s.UserID] = s.Address;
  // The router may hold its caller while its queue is full; the outbox waits instead of us.
  outbox_.Push(std::move(h), chat::Incoming{s.UserID, s.Address, chat::Message{text, {}, {}}, shared_from_this()});
}

int Window::tabForAddress(const chat::Address& addr) const {
  for (int i = 0; i < tabs_->count(); ++i) {
    auto it = tabSession_.find(tabs_->widget(i));
    if (it != tabSession_.end() && it->second == addr) return i;
  }
  return -1;
}

chat::Address Window::TabAddress(int i) const {
  auto it = tabSession_.find(tabs_->widget(i));
  return it == tabSession_.end() ? chat::Address{} : it->second;
}

ChatPanel* Window::Panel(const chat::Address& addr) const {
  auto it = panels_.find(addr);
  return it == panels_.end() ? nullptr : it->second.get();
}

const ui::Session* Window::SessionOf(const chat::Address& addr) const {
  auto it = sessions_.find(addr);
  return it == sessions_.end() ? nullptr : &it->second;
}

void Window::openTaskTab(int64_t id) {
  auto task = store_->GetTask(bg_, id);
  if (!task) return;
  if (ui::IsDesktopAddress(task->ChatID)) {
    for (const auto& [addr, s] : sessions_) {
      if (s.BoundTask != id) continue;
      if (int i = tabForAddress(addr); i >= 0) {
        tabs_->setCurrentIndex(i);
        return;
      }
    }
    ++nextSess_;
    const ui::Session s = ui::NewTaskSession(ui::SessionAddress(nextSess_), *task);
    addTab(s);
    panels_[s.Address]->SetTranscript(renderHistory(bg_, id));
  }
  selectTask(id);
}

ui::RichText Window::renderHistory(const base::ContextPtr& ctx, int64_t id) {
  ui::RichText out;
  if (auto history = store_->GetHistory(ctx, id)) {
    for (const auto& h : *history) {
      out.Add(ui::FormatRole(h.Role));
      out.Add(h.Content, h.Role != "user");
      out.Add("\n\n");
    }
  }
  if (auto traces = store_->GetTraces(ctx, id)) {
    for (const auto& t : *traces) out.Add("— " + t.Agent + " (" + t.Status + ")\n");
  }
  if (out.Empty()) out.Add("Нет сообщений. /start — начать задачу.");
  return out;
}

void Window::selectTask(int64_t id) {
  selected_ = id;
  taskList_->Select(id);
  QSettings(q(appID_), q(appID_)).setValue("task.selected", static_cast<qlonglong>(id));
  auto task = store_->GetTask(bg_, id);
  if (!task) {
    detail_->ShowEmpty();
    state_->SetText(ui::StateText({}));
    return;
  }
  detail_->ShowTask(*task);
  refreshState(bg_, id);
}

void Window::refreshState(const base::ContextPtr& ctx, int64_t id) {
  auto traces = store_->GetTraces(ctx, id);
  if (!traces) return;
  state_->SetText(ui::StateText(*traces));
}

void Window::refreshList() {
  auto tasks = store_->ListTasks(bg_);
  if (!tasks) {
    base::Log("ui: list tasks: {}", tasks.error());
    return;
  }
  taskList_->SetTasks(std::move(*tasks));
  taskList_->Select(selected_);
  writeProbe();
}

void Window::bindTaskSession(const chat::UserID& user, int64_t id) {
  for (auto& [addr, s] : sessions_) {
    if (s.UserID != user || s.BoundTask != 0) continue;
    s.BoundTask = id;
    if (auto* p = Panel(addr)) p->SetBoundTask(id);
    if (int i = tabForAddress(addr); i >= 0) tabs_->setTabText(i, q("Задача #" + ui::Itoa(id)));
  }
}

void Window::onTabSelected(int index) {
  if (index < 0) return;
  auto it = tabSession_.find(tabs_->widget(index));
  if (it == tabSession_.end()) return;
  auto s = sessions_.find(it->second);
  if (s != sessions_.end() && s->second.BoundTask > 0) selectTask(s->second.BoundTask);
}

void Window::frameClosed() {
  saveLayout();
  if (tray_) {
    win_->hide();
  } else {
    // Without a tray a hidden window could not be brought back.
    win_->showMinimized();
  }
}

void Window::Restore() {
  win_->showNormal();
  win_->raise();
  win_->activateWindow();
}

void Window::quit() {
  saveLayout();
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    fn = onQuit_;
  }
  if (fn) fn();
}

void Window::writeProbe() {
  if (opts_.probePath.empty()) return;
  std::string out = "title: " + win_->windowTitle().toStdString() + "\n";
  out += std::string("visible: ") + (win_->isVisible() ? "yes" : "no") + "\n";
  for (int i = 0; i < taskList_->Count(); ++i) {
    std::string row = taskList_->RowText(i);
    for (auto& c : row) {
      if (c == '\n') c = '|';
    }
    out += "task: " + row + "\n";
  }
  const std::string tmp = opts_.probePath + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << out;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, opts_.probePath, ec);
}

// Channel.

void Window::OnMessage(chat::Handler handler) {
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
}

void Window::SetOnQuit(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  onQuit_ = std::move(fn);
}

base::Error Window::Run(const base::ContextPtr& ctx) {
  win_->show();
  Restore();
  writeProbe();
  std::weak_ptr<Window> weak = shared_from_this();
  const uint64_t reg = ctx->OnDone([weak] {
    if (auto w = weak.lock()) w->post([] { QCoreApplication::exit(0); });
  });
  QApplication::exec();
  if (reg) ctx->RemoveOnDone(reg);
  // What was typed and not yet handed over is not handled any more.
  outbox_.Close();
  // However the run ended (the quit button, a stop signal taken by the application, Close),
  // the layout is kept for the next start, and the window goes at once: the program may take a
  // few seconds more to stop its work, and a window that no longer answers should not stay.
  saveLayout();
  win_->hide();
  if (tray_) tray_->hide();
  return {};
}

base::Error Window::Close() {
  post([] { QCoreApplication::exit(0); });
  return {};
}

void Window::deliver(const chat::Address& addr, const std::string& prefix, const chat::Message& msg) {
  std::string text = msg.Text;
  for (const auto& o : msg.Options) text += "\n" + o.Label;
  post([this, addr, prefix, text = std::move(text)] {
    if (auto* p = Panel(addr)) p->Append(ui::RichText(prefix).Add(text, true));
  });
}

base::Error Window::Send(const base::ContextPtr&, const chat::Address& addr, const chat::Message& msg) {
  deliver(addr, "🤖 ", msg);
  return {};
}

base::Error Window::Ask(const base::ContextPtr&, const chat::Address& addr, const chat::Message& msg) {
  deliver(addr, "❓ ", msg);
  return {};
}

// View: each call hands its event to the interface thread.

void Window::OnTaskCreated(events::TaskCreated ev) {
  post([this, ev = std::move(ev)] {
    refreshList();
    bindTaskSession(ev.ChatID, ev.ID);
    if (selected_ == 0) selectTask(ev.ID);
  });
}

void Window::OnTaskUpdated(events::TaskUpdated ev) {
  post([this, ev] {
    refreshList();
    if (ev.ID == selected_) selectTask(ev.ID);
  });
}

void Window::OnTaskDeleted(events::TaskDeleted ev) {
  post([this, ev] {
    if (ev.ID == selected_) selected_ = 0;
    refreshList();
  });
}

void Window::OnTaskStatusChanged(events::TaskStatusChanged ev) {
  post([this, ev = std::move(ev)] {
    refreshList();
    if (ev.ID == selected_) selectTask(ev.ID);
    state_->Append(ui::TaskStatusText(ev.ID, ev.From, ev.To));
  });
}

void Window::OnHistoryAppended(events::HistoryAppended ev) {
  post([this, ev = std::move(ev)] {
    const bool fromUser = ev.Role == "user";
    for (const auto& [addr, s] : sessions_) {
      if (s.BoundTask != ev.TaskID) continue;
      auto* p = Panel(addr);
      if (!p) continue;
      // The tab the user last wrote from gets the system's answer through Send already.
      if (!fromUser) {
        auto last = lastTab_.find(s.UserID);
        if (last != lastTab_.end() && last->second == addr) continue;
      }
      p->Append(ui::RichText(ui::FormatRole(ev.Role)).Add(ev.Content, !fromUser));
    }
  });
}

void Window::OnTraceAppended(events::TraceAppended ev) {
  post([this, ev = std::move(ev)] { state_->Append(ui::TraceLine(ev.Agent, ev.Status)); });
}

void Window::OnAgentActivity(events::AgentActivity ev) {
  post([this, ev = std::move(ev)] { state_->Append(ui::ActivityLine(ev.Agent, ev.Stage)); });
}

void Window::OnLog(events::LogLine ev) {
  // One hand-over per batch: while one is pending, lines only join the batch.
  if (logBatch_.Add(std::move(ev.Level), std::move(ev.Text))) {
    post([this] { logs_->AppendBatch(logBatch_.Take()); });
  }
}

}  // namespace corvantis::desktop
