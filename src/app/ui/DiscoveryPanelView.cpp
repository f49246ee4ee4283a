#include "app/ui/DiscoveryPanelView.h"

#include "app/ui/WidgetStyle.h"
#include "discovery/MDNSServiceDiscovery.h"

#include <glibmm/main.h>
#include <glibmm/markup.h>

#include <cmath>

namespace appui {

namespace {

constexpr const char* panelStyle = R"CSS(
.discovery-panel {
  padding: 16px;
  background-color: rgb(245, 245, 245);
  border-radius: 20px;
  border: 1px solid rgba(255, 255, 255, 0.08);
}
.discovery-panel .text-caption { font-size: 0.8em; }
.discovery-panel .text-footnote { font-size: 0.85em; }
.discovery-panel .text-subheadline { font-size: 0.9em; }
.discovery-panel .text-headline { font-weight: bold; }
.discovery-panel .text-title2 { font-size: 1.4em; font-weight: bold; }
.discovery-panel .text-monospace { font-family: monospace; }
.discovery-panel .text-secondary { opacity: 0.6; }
.discovery-panel .empty-list {
  padding-top: 8px;
  padding-bottom: 8px;
  border-radius: 12px;
  background-color: rgba(255, 255, 255, 0.05);
}
.discovery-panel button.device-row {
  padding: 10px;
  border-radius: 12px;
  background-image: none;
  box-shadow: none;
  background-color: rgba(255, 255, 255, 0.08);
  border: 1px solid rgba(255, 255, 255, 0.08);
}
.discovery-panel button.device-row.selected {
  background-color: rgba(53, 132, 228, 0.35);
  border-color: rgba(53, 132, 228, 0.6);
}
.discovery-panel separator.panel-divider { margin-top: 4px; }
)CSS";

Gtk::Label styledLabel(const std::string& text, std::initializer_list<const char*> classes)
{
    Gtk::Label label(text);
    for (auto* name : classes)
        label.add_css_class(name);
    label.set_halign(Gtk::Align::START);
    label.set_xalign(0);
    label.set_ellipsize(Pango::EllipsizeMode::END);
    return label;
}

void styleLabel(Gtk::Label& label, const std::string& text, std::initializer_list<const char*> classes)
{
    label.set_text(text);
    for (auto* name : classes)
        label.add_css_class(name);
    label.set_halign(Gtk::Align::START);
    label.set_xalign(0);
    label.set_ellipsize(Pango::EllipsizeMode::END);
}

} // namespace

StatusMarkIcon::StatusMarkIcon(StatusMark mark)
    : mark_(mark)
{
    set_content_width(14);
    set_content_height(14);
    set_valign(Gtk::Align::CENTER);
    set_draw_func(sigc::mem_fun(*this, &StatusMarkIcon::draw));
}

void StatusMarkIcon::draw(const Cairo::RefPtr<Cairo::Context>& cr, int width, int height) const
{
    double size = std::min(width, height);
    double cx = width / 2.0, cy = height / 2.0, r = size / 2.0 - 1.5;
    switch (mark_) {
    case StatusMark::pending:
        cr->set_source_rgba(0.24, 0.24, 0.26, 0.6); // the secondary colour
        break;
    case StatusMark::success:
        cr->set_source_rgb(0.20, 0.78, 0.35); // green
        break;
    case StatusMark::failure:
        cr->set_source_rgb(1.0, 0.23, 0.19); // red
        break;
    case StatusMark::none:
        return;
    }
    cr->set_line_width(1.5);
    cr->set_line_cap(Cairo::Context::LineCap::ROUND);
    cr->arc(cx, cy, r, 0, 2 * M_PI);
    cr->stroke();
    if (mark_ == StatusMark::success) {
        cr->move_to(cx - r * 0.45, cy + r * 0.02);
        cr->line_to(cx - r * 0.1, cy + r * 0.38);
        cr->line_to(cx + r * 0.48, cy - r * 0.35);
        cr->stroke();
    } else if (mark_ == StatusMark::failure) {
        double d = r * 0.38;
        cr->move_to(cx - d, cy - d);
        cr->line_to(cx + d, cy + d);
        cr->move_to(cx + d, cy - d);
        cr->line_to(cx - d, cy + d);
        cr->stroke();
    }
}

DeviceRowButton::DeviceRowButton(const DeviceRowModel& model)
    : model_(model)
{
    add_css_class("flat");
    add_css_class("device-row");
    if (model_.selected)
        add_css_class("selected");
    set_hexpand(true);

    if (model_.statusMark != StatusMark::none) {
        mark_ = std::make_unique<StatusMarkIcon>(model_.statusMark);
        firstLine_.append(*mark_);
    }
    // Device texts are shown verbatim: never looked up as translation keys.
    styleLabel(title_, model_.title, { "text-headline" });
    title_.set_hexpand(true);
    styleLabel(time_, model_.time, { "text-caption", "text-secondary" });
    time_.set_ellipsize(Pango::EllipsizeMode::NONE);
    firstLine_.append(title_);
    firstLine_.append(time_);
    lines_.append(firstLine_);
    styleLabel(address_, model_.addressLine, { "text-subheadline", "text-monospace", "text-secondary" });
    lines_.append(address_);
    if (model_.endpointLine) {
        styleLabel(endpoint_, *model_.endpointLine, { "text-caption", "text-monospace", "text-secondary" });
        lines_.append(endpoint_);
    }
    set_child(lines_);
}

DiscoveryPanelView::DiscoveryPanelView(std::shared_ptr<discovery::MDNSServiceDiscovery> registry)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 12)
    , registry_(std::move(registry))
{
    ensureStyleSheet("discovery-panel", panelStyle);
    add_css_class("discovery-panel");

    caption_.set_markup(
        "<span variant='small-caps'>" + Glib::Markup::escape_text(localized("Ostrilo Discovery")) + "</span>");
    caption_.add_css_class("text-caption");
    caption_.add_css_class("text-secondary");
    caption_.set_halign(Gtk::Align::START);
    styleLabel(title_, localized("Devices discovered"), { "text-title2" });
    titleSpacer_.set_hexpand(true);
    discoveryIcon_.set_from_icon_name("network-workgroup-symbolic");
    discoveryIcon_.set_pixel_size(22);
    titleLine_.append(title_);
    titleLine_.append(titleSpacer_);
    titleLine_.append(discoveryIcon_);
    header_.append(caption_);
    header_.append(titleLine_);
    append(header_);

    scroller_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    scroller_.set_vexpand(true);
    scroller_.set_child(list_);
    append(scroller_);

    divider_.add_css_class("panel-divider");
    append(divider_);

    plusButton_.set_icon_name("list-add-symbolic");
    minusButton_.set_icon_name("list-remove-symbolic");
    buttonRow_.append(plusButton_);
    buttonRow_.append(minusButton_);
    append(buttonRow_);

    plusButton_.signal_clicked().connect([this] { showAddEntry(); });
    minusButton_.signal_clicked().connect([this] {
        if (registry_)
            removeSelectedManualEntry(*registry_, selectedDeviceID_);
    });
    if (registry_)
        registryChanges_ = registry_->objectWillChange.connect([this] { scheduleRender(); });
    render();
}

DiscoveryPanelView::~DiscoveryPanelView()
{
    registryChanges_.disconnect();
    renderScheduled_.disconnect();
    sheetRelease_.disconnect();
}

void DiscoveryPanelView::setSelection(std::optional<std::string> selectedDeviceID, SelectCallback onSelectDevice)
{
    selectedDeviceID_ = std::move(selectedDeviceID);
    onSelectDevice_ = std::move(onSelectDevice);
    scheduleRender();
}

void DiscoveryPanelView::scheduleRender()
{
    // An announcement comes before the write: read the registry once the burst is over.
    if (renderScheduled_.connected())
        return;
    renderScheduled_ = Glib::signal_idle().connect([this] {
        render();
        return false;
    });
}

void DiscoveryPanelView::clearList()
{
    if (emptyText_) {
        list_.remove(*emptyText_);
        emptyText_.reset();
    }
    for (auto& row : ownedRows_)
        list_.remove(*row);
    ownedRows_.clear();
    rows_.clear();
}

void DiscoveryPanelView::render()
{
    renderScheduled_.disconnect();
    clearList();
    std::vector<discovery::DiscoveredService> devices;
    if (registry_)
        devices = registry_->allDevices();
    if (devices.empty()) {
        emptyText_ = std::make_unique<Gtk::Label>(
            styledLabel(localized("No devices discovered yet."), { "text-footnote", "text-secondary", "empty-list" }));
        emptyText_->set_hexpand(true);
        list_.append(*emptyText_);
    }
    for (const auto& device : devices) {
        auto row = std::make_unique<DeviceRowButton>(deviceRow(*registry_, device, selectedDeviceID_));
        auto* button = row.get();
        // The record as it stood when the row was built.
        row->signal_clicked().connect([this, button] {
            if (auto callback = onSelectDevice_)
                callback(button->model().service);
        });
        list_.append(*row);
        rows_.push_back(row.get());
        ownedRows_.push_back(std::move(row));
    }
    minusButton_.set_sensitive(selectedManualEntry(devices, selectedDeviceID_).has_value());
}

void DiscoveryPanelView::showAddEntry()
{
    setShowingAddEntry(true);
}

void DiscoveryPanelView::setShowingAddEntry(bool shown)
{
    if (shown == showingAddEntry_)
        return;
    showingAddEntry_ = shown;
    if (shown) {
        sheetRelease_.disconnect();
        // A new sheet per presentation: it starts from its initial values every time.
        sheet_ = std::make_unique<AddManualEntrySheet>(
            dynamic_cast<Gtk::Window*>(get_root()), registry_, [this](bool value) { setShowingAddEntry(value); });
        sheet_->present();
        return;
    }
    if (sheet_)
        sheet_->hide();
    // The sheet may be inside one of its own handlers now: let it go on the next turn.
    sheetRelease_ = Glib::signal_idle().connect([this] {
        if (!showingAddEntry_)
            sheet_.reset();
        return false;
    });
}

} // namespace appui
