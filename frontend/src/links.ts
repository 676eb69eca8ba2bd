// The maker's web site and the product's page on it (guide, questions and updates).
export const MAKER_URL = 'https://nuvani.app/';
export const PRODUCT_URL = 'https://nuvani.app/desktop/';
export const MAKER_HOST = 'nuvani.app';
