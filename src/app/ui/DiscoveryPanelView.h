#pragma once

#include "app/ui/AddManualEntrySheet.h"
#include "app/ui/DiscoveryPanelViewLogic.h"

#include <chrono>
#include <gdkmm/enums.h>
#include <gdkmm/rectangle.h>
#include <giomm/liststore.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/gridview.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/separator.h>
#include <gtkmm/signallistitemfactory.h>
#include <gtkmm/widget.h>
#include <pangomm/layout.h>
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

// What a device row shows, laid out and drawn by one widget. The list keeps rows alive well
// beyond those in view, and a tree of boxes and labels would give each of them ten widgets,
// every one with its CSS node, accessibility context and controllers. First line: the probe status mark
// (none: no room), the title and the time at the right; then the address line and, when there
// is one, the endpoint line. Fonts follow the widget's own font, colours its CSS colour.
class DeviceRowContent final : public Gtk::Widget {
public:
    DeviceRowContent();

    // Returns whether a text the row is named by (title, address, endpoint) changed.
    bool setValues(const DeviceRowModel& model);
    // The texts that name the row for assistive technologies.
    std::string accessibleText() const;
    // The title as it is drawn.
    std::string shownTitle() const;
    // Where the parts are drawn, in the widget's own coordinates: the mark (empty without
    // one), the title, the time, and the lines below the first.
    struct Areas {
        Gdk::Rectangle mark, title, time, lines;
    };
    Areas areas() const;

private:
    Gtk::SizeRequestMode get_request_mode_vfunc() const override;
    void measure_vfunc(Gtk::Orientation orientation, int forSize, int& minimum, int& natural, int& minimumBaseline,
        int& naturalBaseline) const override;
    void size_allocate_vfunc(int width, int height, int baseline) override;
    void snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot) override;

    int firstLineHeight() const;
    int markWidth() const;

    StatusMark mark_ = StatusMark::none;
    std::string title_, time_, address_;
    std::optional<std::string> endpoint_;
    Glib::RefPtr<Pango::Layout> titleLayout_, timeLayout_, addressLayout_, endpointLayout_;
};

// One device of the list as the list's model holds it. Its values are replaced in place at
// each rendering; `changed` tells the row that shows it to draw again.
class DeviceItem final : public Glib::Object {
public:
    static Glib::RefPtr<DeviceItem> create(DeviceRowModel model);

    const DeviceRowModel& model() const noexcept { return model_; }
    // Keeps the new values (the record too, for the next click); announces them only when the
    // row would look different.
    void update(DeviceRowModel model);
    sigc::signal<void()>& signalChanged() noexcept { return changed_; }

private:
    explicit DeviceItem(DeviceRowModel model);
    DeviceRowModel model_;
    sigc::signal<void()> changed_;
};

// One row of the device list: a flat button whose content shows the values of the item it is
// bound to. Built once, then bound to one item after another as the list scrolls.
class DeviceRowButton final : public Gtk::Button {
public:
    DeviceRowButton();
    ~DeviceRowButton() override;

    void bind(const Glib::RefPtr<DeviceItem>& item);
    void unbind();
    // The item shown, none while the row waits for reuse.
    const Glib::RefPtr<DeviceItem>& item() const noexcept { return item_; }
    const DeviceRowContent& content() const noexcept { return content_; }

private:
    void refresh();

    Glib::RefPtr<DeviceItem> item_;
    sigc::connection itemChanged_;
    DeviceRowContent content_;
};

// The left-hand card of the window: the registry's devices with their probe status, the
// selected one highlighted, and the buttons that add and remove manual entries. Renders
// once per burst of registry announcements, on the next idle turn of the main loop. The list
// keeps one item per device and widgets only for the rows in view; a rendering changes only
// the items whose values changed, so the other rows keep their widgets, focus and pointer.
class DiscoveryPanelView final : public Gtk::Box {
public:
    using SelectCallback = std::function<void(const discovery::DiscoveredService&)>;

    explicit DiscoveryPanelView(std::shared_ptr<discovery::MDNSServiceDiscovery> registry);
    ~DiscoveryPanelView() override;

    // The main window's selection and callback, handed over at each of its renderings. Only a
    // new id changes anything on screen: the highlight of the two rows concerned.
    void setSelection(std::optional<std::string> selectedDeviceID, SelectCallback onSelectDevice);

    void render();
    bool isRenderScheduled() const noexcept { return renderScheduled_.connected(); }
    // How many renderings ran since the panel was made.
    std::size_t renderCount() const noexcept { return renderCount_; }
    void showAddEntry();

    // The listed devices, in order.
    std::vector<Glib::RefPtr<DeviceItem>> rows() const;
    // The widget showing the row at `position` or of device `id`; only rows in or near view
    // have one.
    DeviceRowButton* rowWidget(std::size_t position) const;
    DeviceRowButton* rowWidget(const std::string& id) const;
    // Every row widget the list holds now.
    std::vector<DeviceRowButton*> rowWidgets() const;
    Gtk::GridView& list() noexcept { return list_; }
    Gtk::ScrolledWindow& scroller() noexcept { return scroller_; }
    // Shown only while there are no devices.
    Gtk::Label* emptyListText() noexcept { return emptyText_.get_visible() ? &emptyText_ : nullptr; }
    Gtk::Label& captionText() noexcept { return caption_; }
    Gtk::Label& titleText() noexcept { return title_; }
    Gtk::Image& discoveryIcon() noexcept { return discoveryIcon_; }
    Gtk::Button& plusButton() noexcept { return plusButton_; }
    Gtk::Button& minusButton() noexcept { return minusButton_; }
    AddManualEntrySheet* sheet() const noexcept { return sheet_.get(); }
    bool showingAddEntry() const noexcept { return showingAddEntry_; }

private:
    void scheduleRender();
    // Whether devices are left for the next rendering.
    bool applyDevices(const std::vector<const discovery::DiscoveredService*>& devices);
    void updateMinusButton(const std::vector<const discovery::DiscoveredService*>& devices);
    void setShowingAddEntry(bool shown);
    void rowClicked(const DeviceRowButton& row);
    bool leaveListOnTab(guint keyval, Gdk::ModifierType state);

    std::shared_ptr<discovery::MDNSServiceDiscovery> registry_;
    std::optional<std::string> selectedDeviceID_;
    SelectCallback onSelectDevice_;
    bool showingAddEntry_ = false;
    std::size_t renderCount_ = 0;
    TimeOfDayFormat timeFormat_;

    Gtk::Box header_ { Gtk::Orientation::VERTICAL, 4 };
    Gtk::Label caption_;
    Gtk::Box titleLine_ { Gtk::Orientation::HORIZONTAL, 8 };
    Gtk::Label title_;
    Gtk::Box titleSpacer_;
    Gtk::Image discoveryIcon_;
    Gtk::Box listArea_ { Gtk::Orientation::VERTICAL };
    Gtk::Label emptyText_;
    Gtk::ScrolledWindow scroller_;
    Glib::RefPtr<Gio::ListStore<DeviceItem>> items_;
    std::vector<Glib::RefPtr<DeviceItem>> shown_; // the items of items_, in its order
    static constexpr std::chrono::milliseconds minimumRenderInterval { 100 };
    static constexpr std::size_t maximumNewRowsPerRender = 32;
    std::chrono::steady_clock::time_point lastRender_ {};
    Glib::RefPtr<Gtk::SignalListItemFactory> factory_;
    // A grid of one column: GTK 4.8's list view keeps about 200 row widgets alive however few
    // are in view, its grid view about 30 rows' worth.
    Gtk::GridView list_;
    Gtk::Separator divider_;
    Gtk::Box buttonRow_ { Gtk::Orientation::HORIZONTAL, 8 };
    Gtk::Button plusButton_, minusButton_;
    std::unique_ptr<AddManualEntrySheet> sheet_;

    sigc::connection registryChanges_;
    sigc::connection renderScheduled_;
    sigc::connection sheetRelease_;
};

} // namespace appui
