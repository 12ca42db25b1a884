SELECT nombre, oferta, codigo_qr, creado AS creado_ms
FROM minegocio_perfil
WHERE id = 1;
