#include "app/ui/DiscoveryPanelView.h"

#include "app/ui/WidgetStyle.h"
#include "discovery/MDNSServiceDiscovery.h"

#include <glibmm/main.h>
#include <glibmm/markup.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/noselection.h>
#include <gtkmm/snapshot.h>
#include <gtkmm/stylecontext.h>
#include <pangomm/attrlist.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>

namespace appui {

namespace {

// The panel keeps its light grey in every theme, so its texts and marks take colours made
// for that grey, not the theme's: a dark theme's light text would not read on it. Texts stand
// at 4.5:1 or more against the grey and against a selected row, marks at 3:1 or more.
constexpr const char* panelStyle = R"CSS(
@define-color ostrilo_panel_text rgba(0, 0, 0, 0.85);
@define-color ostrilo_panel_secondary_text rgba(0, 0, 0, 0.6);
@define-color ostrilo_panel_accent rgb(53, 132, 228);
.discovery-panel {
  padding: 16px;
  color: @ostrilo_panel_text;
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
.discovery-panel .text-secondary { color: @ostrilo_panel_secondary_text; }
.discovery-panel .empty-list {
  padding-top: 8px;
  padding-bottom: 8px;
  border-radius: 12px;
  background-color: rgba(255, 255, 255, 0.05);
}
.discovery-panel scrolledwindow.device-scroller,
.discovery-panel gridview.device-list { background: none; }
.discovery-panel scrolledwindow.device-scroller scrollbar { background: none; border-color: transparent; }
.discovery-panel scrolledwindow.device-scroller scrollbar slider { background-color: rgba(0, 0, 0, 0.45); }
.discovery-panel gridview.device-list > child {
  padding: 4px 0;
  background: none;
}
.discovery-panel button { outline-color: @ostrilo_panel_accent; }
.discovery-panel button.device-row {
  padding: 10px;
  border-radius: 12px;
  color: @ostrilo_panel_text;
  background-image: none;
  box-shadow: none;
  background-color: rgba(255, 255, 255, 0.08);
  border: 1px solid rgba(255, 255, 255, 0.08);
}
.discovery-panel button.device-row.selected {
  background-color: alpha(@ostrilo_panel_accent, 0.35);
  border-color: alpha(@ostrilo_panel_accent, 0.6);
}
.discovery-panel button.panel-button {
  color: @ostrilo_panel_text;
  background-image: none;
  background-color: rgb(252, 252, 252);
  border: 1px solid rgba(0, 0, 0, 0.18);
  box-shadow: none;
}
.discovery-panel button.panel-button:hover { background-color: rgb(255, 255, 255); }
.discovery-panel button.panel-button:active { background-color: rgb(226, 226, 226); }
.discovery-panel button.panel-button:disabled {
  color: rgba(0, 0, 0, 0.3);
  background-color: rgb(245, 245, 245);
  border-color: rgba(0, 0, 0, 0.1);
}
.discovery-panel separator.panel-divider {
  margin-top: 4px;
  background-color: rgba(0, 0, 0, 0.12);
}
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

// What a mark says, as the row's name tells it; none without a mark.
const char* probeStateText(StatusMark mark)
{
    switch (mark) {
    case StatusMark::pending:
        return "probing";
    case StatusMark::success:
        return "named";
    case StatusMark::failure:
        return "failed";
    case StatusMark::none:
        break;
    }
    return nullptr;
}

void setAccessibleLabel(Gtk::Widget& widget, const std::string& text)
{
    Glib::Value<Glib::ustring> label;
    label.init(Glib::Value<Glib::ustring>::value_type());
    label.set(text);
    widget.update_property(Gtk::Accessible::Property::LABEL, label);
}

// A button that shows an icon alone: its name is read out, and shown as its tooltip.
void makeIconButton(Gtk::Button& button, const char* iconName, const std::string& name)
{
    button.set_icon_name(iconName);
    button.add_css_class("panel-button");
    button.set_tooltip_text(name);
    setAccessibleLabel(button, name);
}

// An open circle, a circle with a check mark, a circle with a cross, in the status's colour:
// the secondary text's, a green, a red. The green and the red are dark enough to stand out
// from the panel's grey and from a selected row.
void drawStatusMark(const Cairo::RefPtr<Cairo::Context>& cr, StatusMark mark, double size, const Gdk::RGBA& secondary)
{
    double cx = size / 2.0, cy = size / 2.0, r = size / 2.0 - 1.5;
    switch (mark) {
    case StatusMark::pending:
        cr->set_source_rgba(secondary.get_red(), secondary.get_green(), secondary.get_blue(), secondary.get_alpha());
        break;
    case StatusMark::success:
        cr->set_source_rgb(0.10, 0.47, 0.20);
        break;
    case StatusMark::failure:
        cr->set_source_rgb(0.78, 0.12, 0.14);
        break;
    case StatusMark::none:
        return;
    }
    cr->set_line_width(1.5);
    cr->set_line_cap(Cairo::Context::LineCap::ROUND);
    cr->arc(cx, cy, r, 0, 2 * M_PI);
    cr->stroke();
    if (mark == StatusMark::success) {
        cr->move_to(cx - r * 0.45, cy + r * 0.02);
        cr->line_to(cx - r * 0.1, cy + r * 0.38);
        cr->line_to(cx + r * 0.48, cy - r * 0.35);
        cr->stroke();
    } else if (mark == StatusMark::failure) {
        double d = r * 0.38;
        cr->move_to(cx - d, cy - d);
        cr->line_to(cx + d, cy + d);
        cr->move_to(cx + d, cy - d);
        cr->line_to(cx - d, cy + d);
        cr->stroke();
    }
}

constexpr int markSize = 14;
constexpr int itemSpacing = 6; // between the mark, the title and the time
constexpr int lineSpacing = 4;
constexpr double secondaryOpacity = 0.6;

void setTextStyle(const Glib::RefPtr<Pango::Layout>& layout, double scale, Pango::Weight weight, const char* family)
{
    Pango::AttrList attributes;
    auto scaled = Pango::Attribute::create_attr_scale(scale);
    attributes.insert(scaled);
    if (weight != Pango::Weight::NORMAL) {
        auto weighted = Pango::Attribute::create_attr_weight(weight);
        attributes.insert(weighted);
    }
    if (family) {
        auto font = Pango::Attribute::create_attr_family(family);
        attributes.insert(font);
    }
    layout->set_attributes(attributes);
}

struct TextSize {
    int width = 0, height = 0;
};

// The size the layout draws at now, ellipsized or not.
TextSize textSize(const Glib::RefPtr<Pango::Layout>& layout)
{
    TextSize size;
    layout->get_pixel_size(size.width, size.height);
    return size;
}

// The size of the whole text. A layout that fits keeps no width: nothing to undo here then.
TextSize naturalSize(const Glib::RefPtr<Pango::Layout>& layout)
{
    const int width = layout->get_width();
    if (width < 0)
        return textSize(layout);
    layout->set_width(-1);
    const auto size = textSize(layout);
    layout->set_width(width);
    return size;
}

// Ellipsizes the layout's text where it is wider than `width` pixels.
void fitWidth(const Glib::RefPtr<Pango::Layout>& layout, int width)
{
    const bool fits = naturalSize(layout).width <= width;
    layout->set_width(fits ? -1 : std::max(width, 0) * PANGO_SCALE);
}

void drawText(const Glib::RefPtr<Gtk::Snapshot>& snapshot, const Glib::RefPtr<Pango::Layout>& layout, int x, int y,
    const Gdk::RGBA& color)
{
    snapshot->save();
    const graphene_point_t at = GRAPHENE_POINT_INIT(float(x), float(y));
    gtk_snapshot_translate(snapshot->gobj(), &at);
    snapshot->append_layout(layout, color);
    snapshot->restore();
}

} // namespace

DeviceRowContent::DeviceRowContent()
    : titleLayout_(create_pango_layout(""))
    , timeLayout_(create_pango_layout(""))
    , addressLayout_(create_pango_layout(""))
    , endpointLayout_(create_pango_layout(""))
{
    // Sizes relative to the widget's font, as the panel's text styles are.
    setTextStyle(titleLayout_, 1.0, Pango::Weight::BOLD, nullptr);
    setTextStyle(timeLayout_, 0.8, Pango::Weight::NORMAL, nullptr);
    setTextStyle(addressLayout_, 0.9, Pango::Weight::NORMAL, "monospace");
    setTextStyle(endpointLayout_, 0.8, Pango::Weight::NORMAL, "monospace");
    for (const auto& layout : { titleLayout_, addressLayout_, endpointLayout_ })
        layout->set_ellipsize(Pango::EllipsizeMode::END);
    // Whatever a text draws (a stack of marks, a tall glyph) stays inside its own row.
    set_overflow(Gtk::Overflow::HIDDEN);
}

bool DeviceRowContent::setValues(const DeviceRowModel& model)
{
    // The mark's state is part of the row's name.
    bool renamed = model.statusMark != mark_;
    if (model.statusMark != mark_) {
        // Shown or hidden, the mark moves the title; otherwise it is only drawn anew.
        const bool resized = (model.statusMark == StatusMark::none) != (mark_ == StatusMark::none);
        mark_ = model.statusMark;
        if (resized)
            queue_resize();
        else
            queue_draw();
    }
    // Setting an unchanged text still lays the text out and measures the row again.
    bool resized = false;
    // What a device sent is drawn as one bounded line, set apart from the rest of the row.
    auto setText = [&resized](std::string& shown, const Glib::RefPtr<Pango::Layout>& layout, const std::string& text,
                       bool fromDevice) {
        if (shown == text)
            return false;
        shown = text;
        layout->set_text(fromDevice ? isolatedOneLineText(text) : text);
        resized = true;
        return true;
    };
    renamed |= setText(title_, titleLayout_, model.title, true);
    setText(time_, timeLayout_, model.time, false);
    renamed |= setText(address_, addressLayout_, model.addressLine, true);
    if (model.endpointLine != endpoint_) {
        endpoint_ = model.endpointLine;
        endpointLayout_->set_text(endpoint_ ? isolatedOneLineText(*endpoint_) : "");
        resized = renamed = true;
    }
    if (resized)
        queue_resize();
    return renamed;
}

std::string DeviceRowContent::accessibleText() const
{
    // The mark says it to the eye; the name says it to the ear, after the device's name.
    std::string text = oneLineText(title_);
    if (const char* state = probeStateText(mark_))
        text += ", " + localized(state);
    text += ", " + oneLineText(address_);
    if (endpoint_)
        text += ", " + oneLineText(*endpoint_);
    return text;
}

std::string DeviceRowContent::shownTitle() const
{
    return titleLayout_->get_text();
}

Gtk::SizeRequestMode DeviceRowContent::get_request_mode_vfunc() const
{
    // Every line is one line at any width: its text ellipsizes.
    return Gtk::SizeRequestMode::CONSTANT_SIZE;
}

int DeviceRowContent::markWidth() const
{
    return mark_ == StatusMark::none ? 0 : markSize + itemSpacing;
}

int DeviceRowContent::firstLineHeight() const
{
    return std::max(
        { mark_ == StatusMark::none ? 0 : markSize, textSize(titleLayout_).height, textSize(timeLayout_).height });
}

void DeviceRowContent::measure_vfunc(
    Gtk::Orientation orientation, int, int& minimum, int& natural, int& minimumBaseline, int& naturalBaseline) const
{
    minimumBaseline = naturalBaseline = -1;
    if (orientation == Gtk::Orientation::VERTICAL) {
        minimum = firstLineHeight() + lineSpacing + textSize(addressLayout_).height;
        if (endpoint_)
            minimum += lineSpacing + textSize(endpointLayout_).height;
        natural = minimum;
        return;
    }
    // The title, address and endpoint ellipsize: only the mark and the time need their room.
    const int fixed = markWidth() + itemSpacing + naturalSize(timeLayout_).width;
    minimum = fixed;
    natural = std::max(fixed + naturalSize(titleLayout_).width, naturalSize(addressLayout_).width);
    if (endpoint_)
        natural = std::max(natural, naturalSize(endpointLayout_).width);
}

void DeviceRowContent::size_allocate_vfunc(int width, int, int)
{
    const int titleWidth = width - markWidth() - itemSpacing - naturalSize(timeLayout_).width;
    fitWidth(titleLayout_, titleWidth);
    fitWidth(addressLayout_, width);
    fitWidth(endpointLayout_, width);
}

void DeviceRowContent::snapshot_vfunc(const Glib::RefPtr<Gtk::Snapshot>& snapshot)
{
    // GTK 4.8 has no Gtk::Widget::get_color() yet.
    const auto style = get_style_context();
    const Gdk::RGBA color = style->get_color();
    // The panel names the colour of its secondary texts; a row shown elsewhere dims its own.
    Gdk::RGBA secondary;
    if (!style->lookup_color("ostrilo_panel_secondary_text", secondary)) {
        secondary = color;
        secondary.set_alpha(color.get_alpha() * secondaryOpacity);
    }
    const auto at = areas();
    if (mark_ != StatusMark::none) {
        auto cr = snapshot->append_cairo(at.mark);
        cr->translate(at.mark.get_x(), at.mark.get_y());
        drawStatusMark(cr, mark_, markSize, secondary);
    }
    drawText(snapshot, titleLayout_, at.title.get_x(), at.title.get_y(), color);
    drawText(snapshot, timeLayout_, at.time.get_x(), at.time.get_y(), secondary);
    const int y = at.lines.get_y();
    drawText(snapshot, addressLayout_, 0, y, secondary);
    if (endpoint_)
        drawText(snapshot, endpointLayout_, 0, y + textSize(addressLayout_).height + lineSpacing, secondary);
}

DeviceRowContent::Areas DeviceRowContent::areas() const
{
    const int width = get_width();
    const int first = firstLineHeight();
    const auto title = textSize(titleLayout_), time = textSize(timeLayout_);
    Areas at;
    if (mark_ != StatusMark::none)
        at.mark = Gdk::Rectangle(0, (first - markSize) / 2, markSize, markSize);
    at.title = Gdk::Rectangle(markWidth(), (first - title.height) / 2, title.width, title.height);
    at.time = Gdk::Rectangle(width - time.width, (first - time.height) / 2, time.width, time.height);
    at.lines = Gdk::Rectangle(0, first + lineSpacing, width, std::max(get_height() - first - lineSpacing, 0));
    return at;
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

    set_child(content_);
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
    // Drawn texts do not name the button as labels would: it is named from them here.
    if (content_.setValues(m))
        setAccessibleLabel(*this, content_.accessibleText());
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
    list_.set_min_columns(1);
    list_.set_max_columns(1);
    list_.set_model(Gtk::NoSelection::create(items_));
    list_.set_factory(factory_);
    list_.add_css_class("device-list");

    scroller_.add_css_class("device-scroller");
    scroller_.set_has_frame(false);
    scroller_.set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
    scroller_.set_vexpand(true);
    scroller_.set_child(list_);
    // As in GTK's own lists, Tab enters and leaves the list in one step and the arrow keys
    // move within it: not one stop per device. The list enters at the row focused last.
    auto keys = Gtk::EventControllerKey::create();
    keys->signal_key_pressed().connect(
        [this](guint keyval, guint, Gdk::ModifierType state) { return leaveListOnTab(keyval, state); }, false);
    scroller_.add_controller(keys);
    listArea_.append(scroller_);
    append(listArea_);

    divider_.add_css_class("panel-divider");
    append(divider_);

    makeIconButton(plusButton_, "list-add-symbolic", localized("Add Device…"));
    makeIconButton(minusButton_, "list-remove-symbolic", localized("Remove Device"));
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
    updateMinusButton(registry_ ? registry_->allDeviceRecords() : std::vector<const discovery::DiscoveredService*> {});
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
    std::vector<const discovery::DiscoveredService*> devices;
    if (registry_)
        devices = registry_->allDeviceRecords();
    const bool morePending = applyDevices(devices);
    bool empty = items_->get_n_items() == 0;
    emptyText_.set_visible(empty);
    scroller_.set_visible(!empty);
    updateMinusButton(devices);
    if (morePending)
        scheduleRender();
}

bool DiscoveryPanelView::applyDevices(const std::vector<const discovery::DiscoveredService*>& all)
{
    // The items are read through shown_, which mirrors the store: taking them out of the store
    // wraps and casts each one, a thousand times per rendering.
    std::vector<std::string> oldKeys, newKeys;
    oldKeys.reserve(shown_.size());
    for (const auto& item : shown_)
        oldKeys.push_back(item->model().service.id);

    // A row that comes into view is built and measured in the frame after it is added: a
    // thousand devices added at once would build every row the list keeps around the view in
    // one frame. New devices join a rendering at a time, in list order; the others follow
    // in the next renderings.
    const std::unordered_set<std::string_view> shownIds(oldKeys.begin(), oldKeys.end());
    std::vector<const discovery::DiscoveredService*> some;
    const auto newOnes = std::size_t(
        std::count_if(all.begin(), all.end(), [&](const auto* device) { return !shownIds.contains(device->id); }));
    const bool morePending = newOnes > maximumNewRowsPerRender;
    if (morePending) {
        std::size_t taken = 0;
        some.reserve(shown_.size() + maximumNewRowsPerRender);
        for (const auto* device : all) {
            const bool fresh = !shownIds.contains(device->id);
            if (fresh && taken == maximumNewRowsPerRender)
                continue;
            taken += fresh;
            some.push_back(device);
        }
    }
    const auto& devices = morePending ? some : all;

    newKeys.reserve(devices.size());
    for (const auto* device : devices)
        newKeys.push_back(device->id);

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
            added.push_back(DeviceItem::create(deviceRow(*registry_, *devices[j], selectedDeviceID_, timeFormat_)));
            fresh[j] = true;
        }
        shown_.insert(at, added.begin(), added.end());
        items_->splice(guint(edit.position), 0, added);
    }
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (fresh[i])
            continue;
        auto& item = shown_[i];
        if (!rowIsCurrent(*registry_, *devices[i], selectedDeviceID_, item->model()))
            item->update(deviceRow(*registry_, *devices[i], selectedDeviceID_, timeFormat_, &item->model()));
    }
    return morePending;
}

void DiscoveryPanelView::updateMinusButton(const std::vector<const discovery::DiscoveredService*>& devices)
{
    // From the merged list, not from the rows: while a long list is still being added a few
    // rows per rendering, the selected entry may be listed but not shown yet.
    bool enabled = false;
    if (selectedDeviceID_)
        enabled = std::any_of(devices.begin(), devices.end(),
            [&](const auto* service) { return service->id == *selectedDeviceID_ && service->source.asManual(); });
    minusButton_.set_sensitive(enabled);
}

bool DiscoveryPanelView::leaveListOnTab(guint keyval, Gdk::ModifierType state)
{
    const bool tab = keyval == GDK_KEY_Tab || keyval == GDK_KEY_KP_Tab || keyval == GDK_KEY_ISO_Left_Tab;
    const auto chords = Gdk::ModifierType::CONTROL_MASK | Gdk::ModifierType::ALT_MASK | Gdk::ModifierType::SUPER_MASK
        | Gdk::ModifierType::META_MASK;
    if (!tab || (state & chords) != Gdk::ModifierType {})
        return false;
    const bool backward
        = keyval == GDK_KEY_ISO_Left_Tab || (state & Gdk::ModifierType::SHIFT_MASK) != Gdk::ModifierType {};
    // The scrolled window's own way out, which Ctrl+Tab takes: the focus moves on from it
    // as from a single stop.
    g_signal_emit_by_name(scroller_.gobj(), "move-focus-out", backward ? GTK_DIR_TAB_BACKWARD : GTK_DIR_TAB_FORWARD);
    return true;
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
    auto& list = const_cast<Gtk::GridView&>(list_);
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
