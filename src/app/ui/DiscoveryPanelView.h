#pragma once

#include "app/ui/AddManualEntrySheet.h"
#include "app/ui/DiscoveryPanelViewLogic.h"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/separator.h>
#include <sigc++/connection.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace discovery {
class MDNSServiceDiscovery;
}

namespace appui {

// A probe status drawn as its symbol: an open circle, a circle with a check mark, a
// circle with a cross, in the status's colour.
class StatusMarkIcon final : public Gtk::DrawingArea {
public:
    explicit StatusMarkIcon(StatusMark mark);
    StatusMark mark() const noexcept { return mark_; }

private:
    void draw(const Cairo::RefPtr<Cairo::Context>& cr, int width, int height) const;
    StatusMark mark_;
};

// One row of the device list: a flat button whose content shows the row's values.
class DeviceRowButton final : public Gtk::Button {
public:
    explicit DeviceRowButton(const DeviceRowModel& model);
    const DeviceRowModel& model() const noexcept { return model_; }

private:
    DeviceRowModel model_;
    Gtk::Box lines_ { Gtk::Orientation::VERTICAL, 4 };
    Gtk::Box firstLine_ { Gtk::Orientation::HORIZONTAL, 6 };
    std::unique_ptr<StatusMarkIcon> mark_;
    Gtk::Label title_, time_, address_, endpoint_;
};

// The left-hand card of the window: the registry's devices with their probe status, the
// selected one highlighted, and the buttons that add and remove manual entries. Renders
// once per burst of registry announcements, on the next idle turn of the main loop.
class DiscoveryPanelView final : public Gtk::Box {
public:
    using SelectCallback = std::function<void(const discovery::DiscoveredService&)>;

    explicit DiscoveryPanelView(std::shared_ptr<discovery::MDNSServiceDiscovery> registry);
    ~DiscoveryPanelView() override;

    // The main window's selection and callback, handed over at each of its renderings.
    void setSelection(std::optional<std::string> selectedDeviceID, SelectCallback onSelectDevice);

    void render();
    bool isRenderScheduled() const noexcept { return renderScheduled_.connected(); }
    void showAddEntry();

    const std::vector<DeviceRowButton*>& rows() const noexcept { return rows_; }
    Gtk::Label* emptyListText() const noexcept { return emptyText_.get(); }
    Gtk::Button& plusButton() noexcept { return plusButton_; }
    Gtk::Button& minusButton() noexcept { return minusButton_; }
    AddManualEntrySheet* sheet() const noexcept { return sheet_.get(); }
    bool showingAddEntry() const noexcept { return showingAddEntry_; }

private:
    void scheduleRender();
    void setShowingAddEntry(bool shown);
    void clearList();

    std::shared_ptr<discovery::MDNSServiceDiscovery> registry_;
    std::optional<std::string> selectedDeviceID_;
    SelectCallback onSelectDevice_;
    bool showingAddEntry_ = false;

    Gtk::Box header_ { Gtk::Orientation::VERTICAL, 4 };
    Gtk::Label caption_;
    Gtk::Box titleLine_ { Gtk::Orientation::HORIZONTAL, 8 };
    Gtk::Label title_;
    Gtk::Box titleSpacer_;
    Gtk::Image discoveryIcon_;
    Gtk::ScrolledWindow scroller_;
    Gtk::Box list_ { Gtk::Orientation::VERTICAL, 8 };
    std::unique_ptr<Gtk::Label> emptyText_;
    std::vector<DeviceRowButton*> rows_;
    std::vector<std::unique_ptr<DeviceRowButton>> ownedRows_;
    Gtk::Separator divider_;
    Gtk::Box buttonRow_ { Gtk::Orientation::HORIZONTAL, 8 };
    Gtk::Button plusButton_, minusButton_;
    std::unique_ptr<AddManualEntrySheet> sheet_;

    sigc::connection registryChanges_;
    sigc::connection renderScheduled_;
    sigc::connection sheetRelease_;
};

} // namespace appui
