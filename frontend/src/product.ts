// What the program says about itself. The version, the rights holder and the support contact are
// settings of the build (VITE_KESTRIVON_VERSION, VITE_KESTRIVON_RIGHTS_HOLDER,
// VITE_KESTRIVON_SUPPORT_CONTACT; defaults in .env), fixed into the bundle when it is built.

export const APP_VERSION: string = import.meta.env.VITE_KESTRIVON_VERSION;

export const RIGHTS_HOLDER: string = import.meta.env.VITE_KESTRIVON_RIGHTS_HOLDER;

export const SUPPORT_CONTACT: string = import.meta.env.VITE_KESTRIVON_SUPPORT_CONTACT;

/** The logo, served beside the page. */
export const LOGO_URL = `${import.meta.env.BASE_URL}logo.svg`;
