pragma Singleton
import QtQuick

// Every colour and font size the screens use. Colours follow the system palette: the named
// colours have a light and a dark variant, the text and fill roles derive from the palette.
QtObject {
    id: theme

    readonly property SystemPalette system: SystemPalette { colorGroup: SystemPalette.Active }
    readonly property bool dark: system.window.hslLightness < 0.5

    // Named colours.
    readonly property color green: dark ? "#30d158" : "#1f9d45"
    readonly property color orange: dark ? "#ff9f0a" : "#c76a00"
    readonly property color red: dark ? "#ff453a" : "#d70015"
    readonly property color blue: dark ? "#0a84ff" : "#0064d2"
    readonly property color gray: dark ? "#98989d" : "#8e8e93"
    readonly property color white: "#ffffff"

    // Palette roles.
    readonly property color windowBackground: system.window
    readonly property color controlBackground: system.base
    readonly property color primary: system.windowText
    readonly property color secondary: tint(system.windowText, dark ? 0.65 : 0.62)
    readonly property color tertiary: tint(system.windowText, dark ? 0.48 : 0.5)
    readonly property color quaternaryFill: tint(system.windowText, dark ? 0.14 : 0.07)
    readonly property color divider: tint(system.windowText, dark ? 0.2 : 0.13)
    readonly property color accentText: white

    // Tints the screens name.
    readonly property color errorBoxFill: tint(red, 0.08)
    readonly property color optionalCapsule: tint(secondary, 0.2)
    readonly property color progressTrack: tint(secondary, 0.2)
    readonly property color pendingOutline: tint(secondary, 0.3)
    readonly property color deniedOutline: tint(red, 0.5)
    readonly property color grantedOutline: tint(blue, 0.5)
    readonly property color selectedTabFill: tint(blue, 0.08)
    // Switches and check boxes draw from these rather than from the style's palette roles,
    // which a desktop may leave light in dark mode.
    readonly property color toggleOffFill: tint(system.windowText, dark ? 0.26 : 0.16)
    readonly property color toggleOutline: tint(system.windowText, dark ? 0.45 : 0.35)
    readonly property color toggleKnob: dark ? "#e8e8e8" : white
    // Behind modal alerts and sheets.
    readonly property color scrim: Qt.rgba(0, 0, 0, dark ? 0.5 : 0.25)

    // Font sizes by role, in pixels.
    readonly property int largeTitle: 26
    readonly property int title2: 20
    readonly property int title3: 17
    readonly property int headline: 13
    readonly property int body: 13
    readonly property int callout: 12
    readonly property int caption: 11
    readonly property int caption2: 10

    // The colour a stage's pill uses, by its name ("gray", "orange", "green", "red").
    function named(name) {
        switch (name) {
        case "green": return green
        case "orange": return orange
        case "red": return red
        case "blue": return blue
        case "secondary": return secondary
        default: return gray
        }
    }

    // The state colours of a permission: granted, denied, error, unknown.
    function permissionDot(state) {
        return state === "granted" ? green : state === "denied" ? red : gray
    }

    function tint(c, alpha) {
        return Qt.rgba(c.r, c.g, c.b, alpha)
    }

    // An image source for one of the module's symbols drawn in `c`.
    function icon(name, c) {
        var hex = Qt.rgba(c.r, c.g, c.b, c.a).toString().substring(1)
        return "image://icon/" + name + "/" + hex
    }
}
