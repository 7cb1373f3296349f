#include <libayatana-appindicator/app-indicator.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <system_error>

#include "tasks/task_group.hpp"
#include "tray/tray_shell.hpp"

extern char** environ;

namespace rh::tray {

namespace {

// The indicator's widgets; all live on the thread that runs runTray.
struct Shell {
  TrayModel* model = nullptr;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* pauseItem = nullptr;
  bool settingCheck = false;  // a check mark set by the shell is no click
};

void showTooltip(Shell& s) {
  // A StatusNotifierItem has no tooltip call in this library; hosts show the
  // title in its place.
  app_indicator_set_title(s.indicator, s.model->tooltip().c_str());
}

void syncCheckMark(Shell& s) {
  for (const MenuItem& item : s.model->menu()) {
    if (item.id != IDM_PAUSE) continue;
    auto* check = GTK_CHECK_MENU_ITEM(s.pauseItem);
    if (gtk_check_menu_item_get_active(check) != item.checked) {
      s.settingCheck = true;
      gtk_check_menu_item_set_active(check, item.checked);
      s.settingCheck = false;
    }
  }
}

void apply(Shell& s, const Reaction& r) {
  if (r.tooltipChanged) showTooltip(s);
  syncCheckMark(s);
  if (r.quit) gtk_main_quit();
}

struct ItemTarget {
  Shell* shell;
  unsigned id;
};

void onActivate(GtkMenuItem*, gpointer data) {
  auto* t = static_cast<ItemTarget*>(data);
  if (t->shell->settingCheck) return;
  apply(*t->shell, t->shell->model->command(t->id));
}

// The menu of a StatusNotifierItem is exported once and shown by the host,
// which tells us nothing when it opens; the check mark follows the flag by
// a look once a second, so a pause through the local API shows too.
gboolean onTick(gpointer data) {
  syncCheckMark(*static_cast<Shell*>(data));
  return G_SOURCE_CONTINUE;
}

gboolean onStopSignal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void buildMenu(Shell& s, std::vector<ItemTarget>& targets) {
  s.menu = gtk_menu_new();
  const auto items = s.model->menu();
  targets.reserve(items.size());
  for (const MenuItem& item : items) {
    GtkWidget* w = nullptr;
    if (item.separator) {
      w = gtk_separator_menu_item_new();
    } else if (item.id == IDM_PAUSE) {
      w = gtk_check_menu_item_new_with_label(item.text.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item.checked);
      s.pauseItem = w;
    } else {
      w = gtk_menu_item_new_with_label(item.text.c_str());
    }
    if (!item.separator) {
      targets.push_back({&s, item.id});
      g_signal_connect(w, "activate", G_CALLBACK(onActivate), &targets.back());
      // The middle click on the icon stands for the default item.
      if (item.isDefault) app_indicator_set_secondary_activate_target(s.indicator, w);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(s.menu), w);
  }
  gtk_widget_show_all(s.menu);
}

}  // namespace

Error runTray(TrayModel& model, const std::function<void()>& onExit) {
  if (!gtk_init_check(nullptr, nullptr)) return "no desktop session";

  Shell s;
  s.model = &model;
  std::error_code ec;
  const auto icon = iconPathBesideExecutable();
  const bool haveIcon = icon && std::filesystem::is_regular_file(*icon, ec);
  s.indicator =
      app_indicator_new(kWindowClass, haveIcon ? icon->c_str() : "printer", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  std::vector<ItemTarget> targets;
  buildMenu(s, targets);
  app_indicator_set_menu(s.indicator, GTK_MENU(s.menu));
  showTooltip(s);
  app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_ACTIVE);

  // A stop signal ends the tray like "Exit". The start-up held these signals
  // back on every thread; this one takes them now.
  g_unix_signal_add(SIGINT, onStopSignal, nullptr);
  g_unix_signal_add(SIGTERM, onStopSignal, nullptr);
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);

  const guint tick = g_timeout_add_seconds(1, onTick, &s);
  gtk_main();
  g_source_remove(tick);

  app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(s.indicator);
  if (onExit) onExit();
  return {};
}

void openInBrowser(const std::string& url) {
  // Started directly, with the address as one argument: no shell reads it.
  char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return;
  // The opener hands the address to the browser and ends; someone has to
  // collect it, without holding up a stop for long.
  static tasks::TaskGroup reapers;
  reapers.spawn([pid](std::stop_token token) {
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
      if (!tasks::sleepFor(token, std::chrono::milliseconds(200))) return;
    }
  });
}

std::optional<std::filesystem::path> iconPathBesideExecutable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path() / kIconFile;
}

}  // namespace rh::tray
