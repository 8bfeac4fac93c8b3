// What the program says about itself. The version, the rights holder, the support contact and the
// engine are settings of the build (VITE_KESTRIVON_VERSION, VITE_KESTRIVON_RIGHTS_HOLDER,
// VITE_KESTRIVON_SUPPORT_CONTACT, VITE_KESTRIVON_ENGINE; defaults in .env), fixed into the bundle when
// it is built. The CMake build takes the engine's name and version from the RTKLIB it compiles.

export const APP_VERSION: string = import.meta.env.VITE_KESTRIVON_VERSION;

export const RIGHTS_HOLDER: string = import.meta.env.VITE_KESTRIVON_RIGHTS_HOLDER;

export const SUPPORT_CONTACT: string = import.meta.env.VITE_KESTRIVON_SUPPORT_CONTACT;

/** The positioning engine, with its version: "RTKLIB 2.4.3 b34". */
export const ENGINE: string = import.meta.env.VITE_KESTRIVON_ENGINE;

/** The logo, served beside the page. */
export const LOGO_URL = `${import.meta.env.BASE_URL}logo.svg`;
