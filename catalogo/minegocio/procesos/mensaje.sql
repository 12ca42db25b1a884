-- Sin el contacto no se escribe nada; el disparador actualiza la bandeja.
INSERT INTO minegocio_mensajes (id_contacto, rol, cuerpo, creado)
SELECT id, COALESCE(:rol, 'cliente'), :cuerpo, CAST(strftime('%s', 'now') AS INTEGER) * 1000
FROM minegocio_contactos
WHERE id = :id_contacto
RETURNING id, id_contacto, rol, cuerpo;
