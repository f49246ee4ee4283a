#include "app/ui/DiscoveryPanelView.h"

#include "app/ui/WidgetStyle.h"
#include "discovery/MDNSServiceDiscovery.h"

#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <gtkmm/noselection.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>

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
.discovery-panel scrolledwindow.device-scroller,
.discovery-panel listview.device-list { background: none; }
.discovery-panel listview.device-list > row {
  padding: 4px 0;
  background: none;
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
    set_visible(mark_ != StatusMark::none);
}

void StatusMarkIcon::setMark(StatusMark mark)
{
    if (mark == mark_)
        return;
    mark_ = mark;
    set_visible(mark_ != StatusMark::none);
    queue_draw();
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

Glib::RefPtr<DeviceItem> DeviceItem::create(DeviceRowModel model)
{
    return Glib::make_refptr_for_instance<DeviceItem>(new DeviceItem(std::move(model)));
}

DeviceItem::DeviceItem(DeviceRowModel model)
    : model_(std::move(model))
{
}

void DeviceItem::update(DeviceRowModel model)
{
    bool looksDifferent = !model_.showsSameAs(model);
    model_ = std::move(model);
    if (looksDifferent)
        changed_.emit();
}

DeviceRowButton::DeviceRowButton()
{
    add_css_class("flat");
    add_css_class("device-row");
    set_hexpand(true);

    firstLine_.append(mark_);
    // Device texts are shown verbatim: never looked up as translation keys.
    styleLabel(title_, "", { "text-headline" });
    title_.set_hexpand(true);
    styleLabel(time_, "", { "text-caption", "text-secondary" });
    time_.set_ellipsize(Pango::EllipsizeMode::NONE);
    firstLine_.append(title_);
    firstLine_.append(time_);
    lines_.append(firstLine_);
    styleLabel(address_, "", { "text-subheadline", "text-monospace", "text-secondary" });
    lines_.append(address_);
    styleLabel(endpoint_, "", { "text-caption", "text-monospace", "text-secondary" });
    lines_.append(endpoint_);
    set_child(lines_);
}

DeviceRowButton::~DeviceRowButton()
{
    itemChanged_.disconnect();
}

void DeviceRowButton::bind(const Glib::RefPtr<DeviceItem>& item)
{
    unbind();
    item_ = item;
    if (!item_)
        return;
    itemChanged_ = item_->signalChanged().connect([this] { refresh(); });
    refresh();
}

void DeviceRowButton::unbind()
{
    itemChanged_.disconnect();
    item_.reset();
}

void DeviceRowButton::refresh()
{
    if (!item_)
        return;
    const auto& m = item_->model();
    if (m.selected)
        add_css_class("selected");
    else
        remove_css_class("selected");
    mark_.setMark(m.statusMark);
    // Setting an unchanged text still makes the label measure itself again.
    auto setText = [](Gtk::Label& label, const std::string& text) {
        if (label.get_text().raw() != text)
            label.set_text(text);
    };
    setText(title_, m.title);
    setText(time_, m.time);
    setText(address_, m.addressLine);
    setText(endpoint_, m.endpointLine.value_or(""));
    endpoint_.set_visible(m.endpointLine.has_value());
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

    styleLabel(
        emptyText_, localized("No devices discovered yet."), { "text-footnote", "text-secondary", "empty-list" });
    emptyText_.set_hexpand(true);
    emptyText_.set_valign(Gtk::Align::START);
    listArea_.set_vexpand(true);
    listArea_.append(emptyText_);

    items_ = Gio::ListStore<DeviceItem>::create();
    factory_ = Gtk::SignalListItemFactory::create();
    factory_->signal_setup().connect([this](const Glib::RefPtr<Gtk::ListItem>& listItem) {
        auto* row = Gtk::make_managed<DeviceRowButton>();
        row->signal_clicked().connect([this, row] { rowClicked(*row); });
        // The row's own button takes the click and the focus; the list only lays rows out.
        listItem->set_activatable(false);
        listItem->set_selectable(false);
        listItem->set_child(*row);
    });
    factory_->signal_bind().connect([](const Glib::RefPtr<Gtk::ListItem>& listItem) {
        if (auto* row = dynamic_cast<DeviceRowButton*>(listItem->get_child()))
            row->bind(std::dynamic_pointer_cast<DeviceItem>(listItem->get_item()));
    });
    factory_->signal_unbind().connect([](const Glib::RefPtr<Gtk::ListItem>& listItem) {
        if (auto* row = dynamic_cast<DeviceRowButton*>(listItem->get_child()))
            row->unbind();
    });
    listView_.set_model(Gtk::NoSelection::create(items_));
    listView_.set_factory(factory_);
    listView_.add_css_class("device-list");

    scroller_.add_css_class("device-scroller");
    scroller_.set_has_frame(false);
    scroller_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    scroller_.set_vexpand(true);
    scroller_.set_child(listView_);
    listArea_.append(scroller_);
    append(listArea_);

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
    onSelectDevice_ = std::move(onSelectDevice);
    if (selectedDeviceID == selectedDeviceID_)
        return;
    selectedDeviceID_ = std::move(selectedDeviceID);
    // Everything else a row shows comes from the registry, which announces its own changes.
    for (const auto& item : shown_) {
        bool selected = selectedDeviceID_ && *selectedDeviceID_ == item->model().service.id;
        if (selected != item->model().selected) {
            auto model = item->model();
            model.selected = selected;
            item->update(std::move(model));
        }
    }
    updateMinusButton();
}

void DiscoveryPanelView::scheduleRender()
{
    // An announcement comes before the write: read the registry once the burst is over. While
    // a thousand devices arrive and are named, changes come faster than a rendering of the
    // whole list takes: the next one waits for its interval, and the changes meanwhile join it.
    if (renderScheduled_.connected())
        return;
    const auto since = std::chrono::steady_clock::now() - lastRender_;
    const auto renderNow = [this] {
        render();
        return false;
    };
    if (since >= minimumRenderInterval) {
        renderScheduled_ = Glib::signal_idle().connect(renderNow);
        return;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(minimumRenderInterval - since);
    renderScheduled_ = Glib::signal_timeout().connect(renderNow, unsigned(wait.count()), Glib::PRIORITY_DEFAULT_IDLE);
}

void DiscoveryPanelView::render()
{
    renderScheduled_.disconnect();
    lastRender_ = std::chrono::steady_clock::now();
    ++renderCount_;
    std::vector<discovery::DiscoveredService> devices;
    if (registry_)
        devices = registry_->allDevices();
    const bool morePending = applyDevices(devices);
    bool empty = items_->get_n_items() == 0;
    emptyText_.set_visible(empty);
    scroller_.set_visible(!empty);
    updateMinusButton();
    if (morePending)
        scheduleRender();
}

bool DiscoveryPanelView::applyDevices(const std::vector<discovery::DiscoveredService>& all)
{
    // The items are read through shown_, which mirrors the store: taking them out of the store
    // wraps and casts each one, a thousand times per rendering.
    std::vector<std::string> oldKeys, newKeys;
    oldKeys.reserve(shown_.size());
    for (const auto& item : shown_)
        oldKeys.push_back(item->model().service.id);

    // A row that comes into view is built and measured in the frame after it is added: a
    // thousand devices added at once would build the whole window of rows (about two hundred)
    // in one frame. New devices join a rendering at a time, in list order; the others follow
    // in the next renderings.
    const std::unordered_set<std::string_view> shownIds(oldKeys.begin(), oldKeys.end());
    std::vector<discovery::DiscoveredService> some;
    const auto newOnes = std::size_t(
        std::count_if(all.begin(), all.end(), [&](const auto& device) { return !shownIds.contains(device.id); }));
    const bool morePending = newOnes > maximumNewRowsPerRender;
    if (morePending) {
        std::size_t taken = 0;
        some.reserve(shown_.size() + maximumNewRowsPerRender);
        for (const auto& device : all) {
            const bool fresh = !shownIds.contains(device.id);
            if (fresh && taken == maximumNewRowsPerRender)
                continue;
            taken += fresh;
            some.push_back(device);
        }
    }
    const auto& devices = morePending ? some : all;

    newKeys.reserve(devices.size());
    for (const auto& device : devices)
        newKeys.push_back(device.id);

    // Rows come and go at their places; the others keep their items, and so their widgets.
    std::vector<bool> fresh(devices.size(), false);
    for (const auto& edit : listEdits(oldKeys, newKeys)) {
        const auto at = shown_.begin() + std::ptrdiff_t(edit.position);
        if (edit.kind == ListEdit::Kind::remove) {
            shown_.erase(at, at + std::ptrdiff_t(edit.count));
            items_->splice(guint(edit.position), guint(edit.count), {});
            continue;
        }
        std::vector<Glib::RefPtr<DeviceItem>> added;
        added.reserve(edit.count);
        for (std::size_t j = edit.source; j < edit.source + edit.count; ++j) {
            added.push_back(DeviceItem::create(deviceRow(*registry_, devices[j], selectedDeviceID_, timeFormat_)));
            fresh[j] = true;
        }
        shown_.insert(at, added.begin(), added.end());
        items_->splice(guint(edit.position), 0, added);
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (fresh[i])
            continue;
        auto& item = shown_[i];
        item->update(deviceRow(*registry_, devices[i], selectedDeviceID_, timeFormat_, &item->model()));
    }
    return morePending;
}

void DiscoveryPanelView::updateMinusButton()
{
    bool enabled = false;
    if (selectedDeviceID_)
        for (std::size_t i = 0; i < shown_.size() && !enabled; ++i) {
            const auto& service = shown_[i]->model().service;
            enabled = service.id == *selectedDeviceID_ && service.source.asManual();
        }
    minusButton_.set_sensitive(enabled);
}

void DiscoveryPanelView::rowClicked(const DeviceRowButton& row)
{
    if (!row.item())
        return;
    // The record as the last rendering left it; the callback may re-render the panel.
    auto service = row.item()->model().service;
    if (auto callback = onSelectDevice_)
        callback(service);
}

std::vector<Glib::RefPtr<DeviceItem>> DiscoveryPanelView::rows() const
{
    return shown_;
}

std::vector<DeviceRowButton*> DiscoveryPanelView::rowWidgets() const
{
    std::vector<DeviceRowButton*> widgets;
    auto& list = const_cast<Gtk::ListView&>(listView_);
    for (auto* child = list.get_first_child(); child; child = child->get_next_sibling())
        if (auto* row = dynamic_cast<DeviceRowButton*>(child->get_first_child()))
            widgets.push_back(row);
    return widgets;
}

DeviceRowButton* DiscoveryPanelView::rowWidget(std::size_t position) const
{
    if (position >= items_->get_n_items())
        return nullptr;
    auto item = items_->get_item(guint(position));
    for (auto* row : rowWidgets())
        if (row->item() == item)
            return row;
    return nullptr;
}

DeviceRowButton* DiscoveryPanelView::rowWidget(const std::string& id) const
{
    for (auto* row : rowWidgets())
        if (row->item() && row->item()->model().service.id == id)
            return row;
    return nullptr;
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
